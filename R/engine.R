#' Prior settings of the partition model
#'
#' Every cell of a partition tree carries a hidden state: `differ` (the two
#' samples split the cell between its halves with different probabilities),
#' `same` (they share one split probability, while cells below may still
#' differ) or `pruned` (they share the law of the cell and everything below).
#' These settings fix the prior over states and trees.
#'
#' Three settings depend on the number n of observations in both samples
#' together when they are left at `NULL` (the default), and are filled in by
#' [quorvel()], [qv_search()] and [qv_fixed()] from the data:
#' * `min_node = min(20, max(2, floor(sqrt(n))))`: small samples can be cut
#'   (nine against nine observations can show a clear difference), large ones
#'   not into cells of a handful of observations;
#' * `precision = max(2, sqrt(n) / 2)`: a Beta prior of a cut's split that
#'   expects departures from an even split to shrink as samples grow;
#' * `eta = 5 / n`: the search's preference for central cuts grows with a
#'   cell's count, so a fixed value would keep large samples from being cut
#'   in their tails.
#'
#' The defaults, these rules and `max_depth = 3` were chosen by a simulation
#' study against the energy distance test (`bench/power.R` in the package's
#' sources; see the section Defaults of [quorvel()]).
#'
#' @param max_depth Deepest depth a cell may have; the root has depth 0.
#' @param split_grid Number of candidate cut positions per variable in the
#'   search, at equal steps strictly inside the cell.
#' @param min_node Fewest observations (both samples together) a cell needs to
#'   be cut by the search; `NULL` chooses it from the sample size.
#' @param midpoint_spike If `TRUE`, below a cell cut at its middle grid
#'   position every further cut is at the middle position too.
#' @param gamma Base probability of the `differ` state.
#' @param beta Base of the decay with depth of the `differ` probability below
#'   a `differ` cell (below a `same` cell it halves with every level).
#' @param prune Probability of the `pruned` state at the root and below a cell
#'   that is not pruned.
#' @param precision Precision of the Beta prior of a cell's split
#'   probability, centred on the share of the cell's width left of the cut;
#'   `NULL` chooses it from the sample size.
#' @param eta Strength of the search's preference for cuts near the middle of
#'   a cell; it grows with the number of observations in the cell. `NULL`
#'   chooses it from the sample size.
#' @return A list of class `"qv_prior"` holding the nine settings, for
#'   [qv_fixed()], [qv_search()] and [quorvel()].
#' @examples
#' qv_prior()
#' qv_prior(max_depth = 4, gamma = 0.2)
#' @export
qv_prior <- function(max_depth = 3, split_grid = 15, min_node = NULL,
                     midpoint_spike = FALSE, gamma = 0.1, beta = 2,
                     prune = 0.3, precision = NULL, eta = NULL) {
  prior <- list(
    max_depth = check_count(max_depth, "max_depth"),
    split_grid = check_count(split_grid, "split_grid", lower = 1, upper = 1e5),
    min_node = if (!is.null(min_node)) check_count(min_node, "min_node"),
    midpoint_spike = check_flag(midpoint_spike, "midpoint_spike"),
    gamma = check_number(gamma, "gamma", 0, 1),
    beta = check_number(beta, "beta", 0, lower_open = TRUE),
    prune = check_number(prune, "prune", 0, 1),
    # Past 1e300 the engine's Beta functions overflow into NaN.
    precision = if (!is.null(precision)) {
      check_number(precision, "precision", 0, 1e300, lower_open = TRUE)
    },
    eta = if (!is.null(eta)) check_number(eta, "eta", 0)
  )
  # Below a differ cell the differ probability is gamma / beta^depth, which
  # grows with depth when beta < 1 and must remain a probability.
  growth <- prior$beta^(-prior$max_depth)
  if (prior$beta < 1 && isTRUE(prior$gamma * growth > 1)) {
    stop("`gamma` / `beta`^`max_depth` must be at most 1: use `beta` >= 1 or a smaller `gamma`",
         call. = FALSE)
  }
  # Even with gamma = 0 an infinite growth turns the engine's tables into NaN.
  if (prior$beta < 1 && !is.finite(growth)) {
    stop("`beta`^-`max_depth` must be finite: use `beta` >= 1 or a smaller `max_depth`",
         call. = FALSE)
  }
  structure(prior, class = "qv_prior")
}

#' @rdname qv_prior
#' @param x A settings object.
#' @param ... Not used.
#' @md
#' @export
print.qv_prior <- function(x, ...) {
  values <- lapply(unclass(x), function(v) if (is.null(v)) "chosen from the sample size" else format(v))
  print_settings("Prior settings of the partition model", values)
  invisible(x)
}

#' @rdname qv_control
#' @param x A settings object.
#' @param ... Not used.
#' @md
#' @export
print.qv_control <- function(x, ...) {
  print_settings("Control settings of the tree search", lapply(unclass(x), format))
  invisible(x)
}

print_settings <- function(title, values) {
  cat(title, "\n", sep = "")
  w <- max(nchar(names(values)))
  for (name in names(values)) cat(sprintf("  %-*s  %s\n", w, name, values[[name]]))
}

# Settings that depend on the number of observations n in both samples,
# used where qv_prior() leaves them NULL; see ?qv_prior for the reasons.
default_min_node <- function(n) {
  as.integer(min(20, max(2, floor(sqrt(n)))))
}

default_precision <- function(n) {
  max(2, sqrt(n) / 2)
}

default_eta <- function(n) {
  5 / max(n, 1)
}

# Settings left to the data (NULL) filled in from the sample size.
resolve_prior <- function(prior, n) {
  if (is.null(prior$min_node)) prior$min_node <- default_min_node(n)
  if (is.null(prior$precision)) prior$precision <- default_precision(n)
  if (is.null(prior$eta)) prior$eta <- default_eta(n)
  prior
}

#' Control settings of the tree search
#'
#' @param particles Number of particles (partition trees) in the population.
#' @param ess_threshold Resample when the effective sample size falls below
#'   this share of `particles`; 0 never resamples.
#' @param resample_power Exponent applied to the normalised weights to form
#'   the resampling probabilities: 1 is ordinary resampling, 0 uniform.
#' @param keep_particles If `TRUE`, the result carries the node table of
#'   every particle's tree.
#' @return A list of class `"qv_control"` for [qv_search()] and [quorvel()].
#' @examples
#' qv_control(particles = 50)
#' @export
qv_control <- function(particles = 100, ess_threshold = 0.5,
                       resample_power = 1, keep_particles = FALSE) {
  control <- list(
    particles = check_count(particles, "particles", lower = 1, upper = max_particles),
    ess_threshold = check_number(ess_threshold, "ess_threshold", 0),
    resample_power = check_number(resample_power, "resample_power", 0),
    keep_particles = check_flag(keep_particles, "keep_particles")
  )
  if (control$keep_particles && control$particles > max_kept_particles) {
    stop(sprintf("`particles` must be at most %s when `keep_particles` is TRUE",
                 format(max_kept_particles, scientific = FALSE)), call. = FALSE)
  }
  structure(control, class = "qv_control")
}

#' Score a fixed partition tree
#'
#' Computes, exactly, the log evidence of a partition tree under the
#' three-state model, the posterior probability that the two samples do not
#' differ in any of its cells, and the per-node summary table.
#'
#' @param children Integer matrix with two columns: the 1-based row numbers of
#'   the left and right child of each node, 0 for a leaf. Children come after
#'   their parent; row 1 is the root. A node table (as returned in `$tree`)
#'   may be given instead, in which case `counts`, `fraction` and `depth` are
#'   taken from it.
#' @param counts Integer matrix with two columns: the number of observations
#'   of sample 1 and of sample 2 in each node.
#' @param fraction Share of each split node's width left of its cut, in
#'   (0, 1); ignored for leaves.
#' @param depth Depth of each node, 0 for the root.
#' @param prior Prior settings from [qv_prior()].
#' @return A list with `log_evidence`, `prob_null` and `tree`, the node table
#'   (one row per node; see [qv_search()] for its columns).
#' @examples
#' # A root cut in the middle, with sample 1 mostly left and sample 2 right.
#' children <- rbind(c(2, 3), c(0, 0), c(0, 0))
#' counts <- rbind(c(40, 40), c(30, 10), c(10, 30))
#' qv_fixed(children, counts, fraction = c(0.5, 0.5, 0.5), depth = c(0, 1, 1))
#' @export
qv_fixed <- function(children, counts, fraction, depth, prior = qv_prior()) {
  if (is.data.frame(children)) {
    table <- children
    needed <- c("left", "right", "n1", "n2", "fraction", "depth")
    if (!all(needed %in% names(table))) {
      stop_arg("children", "a two-column matrix or a node table")
    }
    children <- cbind(table$left, table$right)
    counts <- cbind(table$n1, table$n2)
    fraction <- ifelse(is.na(table$fraction), 0.5, table$fraction)
    depth <- table$depth
  }
  prior <- as_settings(prior, "prior", qv_prior)
  children <- check_int_matrix(children, "children")
  counts <- check_int_matrix(counts, "counts")
  if (!is.numeric(fraction)) stop_arg("fraction", "a numeric vector")
  if (!is.numeric(depth)) stop_arg("depth", "a numeric vector")
  n <- nrow(children)
  if (n == 0L) stop_arg("children", "a matrix with at least one row")
  if (nrow(counts) != n || length(fraction) != n || length(depth) != n) {
    stop("`children`, `counts`, `fraction` and `depth` must describe the same number of nodes",
         call. = FALSE)
  }
  if (anyNA(counts) || any(counts < 0)) stop_arg("counts", "non-negative counts")
  if (any(!is.finite(depth) | depth != round(depth))) stop_arg("depth", "whole numbers")
  check_fixed_tree(children, counts, depth)
  split_rows <- children[, 1] > 0
  frac <- fraction[split_rows]
  if (any(!is.finite(frac) | frac <= 0 | frac >= 1)) {
    stop_arg("fraction", "strictly between 0 and 1 for every node with children")
  }
  prior <- resolve_prior(prior, sum(counts[1L, ]))
  check_beta_scale(prior$precision, pmin(frac, 1 - frac),
                   rowSums(counts[split_rows, , drop = FALSE]),
                   "`precision` times `fraction` and times 1 - `fraction`",
                   "use a larger `precision` or fractions further from 0 and 1")
  scored <- .Call(`_quorvel_qv_fixed_cpp`, children, counts, as.double(fraction),
                  as.integer(depth), prior)
  null_unless_finite(scored)
}

# The engine reports a NaN evidence with a null probability of 1; certainty
# of the null is the last thing such a result supports.
null_unless_finite <- function(result) {
  if (!is.finite(result$log_evidence)) {
    warning("the log evidence is not finite, so the posterior probability of the null is NA",
            call. = FALSE)
    result$prob_null <- NA_real_
  }
  result
}

#' Grow partition trees by sequential Monte Carlo
#'
#' Runs the tree search on data already on the unit scale: the root cell is
#' the unit cube, and every cut is placed on a grid inside its cell. Most
#' users want [quorvel()], which maps their data to the unit cube first.
#'
#' @param x Numeric matrix, one row per observation, every value between 0 and 1.
#' @param group Sample of each row: 0 (or `FALSE`, or the first level of a
#'   factor) for sample 1, 1 (or `TRUE`, or the second level) for sample 2.
#' @param prior Prior settings from [qv_prior()].
#' @param control Search settings from [qv_control()].
#' @return A list with the node table of the best-scoring tree (`tree`), the
#'   posterior probability of the null (`prob_null`), the particles' final
#'   `weights`, null probabilities (`particle_null`) and scores
#'   (`particle_scores`), a per-step `trace`, the estimated `log_evidence`,
#'   the counts of `resamples` and `proposals`, the peak memory held by the
#'   population's trees in bytes (`peak_particle_payload_bytes`) and, with
#'   `keep_particles`, every particle's node table (`particles`).
#'
#'   The node table has one row per node: `node_id`, `parent_id`, `left`,
#'   `right` (1-based, 0 for none), `depth`, the cut `variable_id`,
#'   `cut_unit` and `fraction`, the counts `n1` and `n2`, and for split nodes
#'   `prob_difference` (posterior probability that the samples split the cell
#'   differently), `effect` (posterior mean log-odds difference of falling
#'   left, sample 1 minus sample 2, weighted by `prob_difference`), the
#'   posterior Beta parameters `a1`, `b1`, `a2`, `b2`, and `stop_reason`.
#' @examples
#' set.seed(1)
#' x <- matrix(runif(400), ncol = 2)
#' group <- rep(0:1, each = 100)
#' x[group == 1, 1] <- x[group == 1, 1]^2
#' fit <- qv_search(x, group, control = qv_control(particles = 20))
#' fit$prob_null
#' @export
qv_search <- function(x, group, prior = qv_prior(), control = qv_control()) {
  prior <- as_settings(prior, "prior", qv_prior)
  control <- as_settings(control, "control", qv_control)
  if (!is.matrix(x) || !is.numeric(x)) stop_arg("x", "a numeric matrix")
  if (ncol(x) < 1L) stop_arg("x", "a matrix with at least one column")
  if (any(!is.finite(x))) stop_arg("x", "free of NA, NaN and infinite values")
  if (any(x < 0 | x > 1)) stop_arg("x", "on the unit scale (every value in [0, 1])")
  if (prior$split_grid * max(ncol(x), 1) > 1e7) {
    stop("`split_grid` times the number of columns of `x` must be at most 1e7", call. = FALSE)
  }
  prior <- resolve_prior(prior, nrow(x))
  check_beta_scale(prior$precision, 1 / (prior$split_grid + 1), nrow(x),
                   "`precision` / (`split_grid` + 1)", "use a larger `precision`")
  group <- group_codes(group, nrow(x))
  storage.mode(x) <- "double"
  null_unless_finite(.Call(`_quorvel_qv_smc_cpp`, x, group, prior, control))
}

