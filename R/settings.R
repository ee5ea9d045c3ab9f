# The settings of an analysis: the prior of the partition model and the
# control of the search, their defaults from the sample size, and their
# check at the door of every exported function.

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
    split_grid = check_count(split_grid, "split_grid", lower = 1, upper = max_split_grid),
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
#' @param searches Number of independent searches that [quorvel()] runs
#'   where it searches rather than sums over the trees exactly, sharing
#'   `particles` between them: their spread gives the Monte Carlo standard
#'   error of the log Bayes factor. [qv_search()] runs one search of
#'   `particles`.
#' @param method How [quorvel()] scores the trees of an analysis: `"auto"`
#'   (the default) sums exactly over every tree where that is affordable and
#'   searches elsewhere (see the section What is reported of [quorvel()]);
#'   `"exact"` always sums, up to 5e5 cells; `"search"` always searches.
#' @return A list of class `"qv_control"` for [qv_search()] and [quorvel()].
#' @examples
#' qv_control(particles = 50)
#' @export
qv_control <- function(particles = 100, ess_threshold = 0.5,
                       resample_power = 1, keep_particles = FALSE, searches = 4,
                       method = c("auto", "exact", "search")) {
  control <- list(
    particles = check_count(particles, "particles", lower = 1, upper = max_particles),
    ess_threshold = check_number(ess_threshold, "ess_threshold", 0),
    resample_power = check_number(resample_power, "resample_power", 0),
    keep_particles = check_flag(keep_particles, "keep_particles"),
    searches = check_count(searches, "searches", lower = 1, upper = 100),
    method = check_choice(method, c("auto", "exact", "search"), "method")
  )
  if (control$keep_particles && control$particles > max_kept_particles) {
    stop(sprintf("`particles` must be at most %s when `keep_particles` is TRUE",
                 format(max_kept_particles, scientific = FALSE)), call. = FALSE)
  }
  structure(control, class = "qv_control")
}


# Settings given to an exported function, checked by their maker: settings
# objects are checked again too, since their elements can be edited after
# they were made and the engine takes any value without complaint.
as_settings <- function(value, name, maker) {
  if (is.list(value) && !is.null(names(value))) {
    return(tryCatch(do.call(maker, unclass(value)), error = function(e) {
      stop(sprintf("`%s`: %s", name, conditionMessage(e)), call. = FALSE)
    }))
  }
  stop_arg(name, sprintf("a list made by `qv_%s()`", name))
}
