# Summaries of the whole posterior of a search, made while its particles are
# at hand so that a fit keeps the summary and not the particles.

# Importance of each variable over a set of node tables with weights (the
# particles of a search, or one tree with weight 1): per variable, the
# weighted sums over the trees of the probability of a difference of the
# split cells cut on it (`expected_differ`), of that probability times the
# cell's size (`observations`), of the number of such cells (`cuts`), and
# of the largest such probability in each tree (`max_prob`, NA when no tree
# cuts on it). `size` gives each tree's cell sizes; by default the counts
# the search scored. Sorted, most important first.
importance_table <- function(trees, weights, variables, size = NULL) {
  d <- length(variables)
  weights <- weights / sum(weights)
  # Every tree's nodes one after another, then the split ones.
  column <- function(name) unlist(lapply(trees, `[[`, name), use.names = FALSE)
  left <- column("left")
  split <- left > 0L
  tree_of <- rep(seq_along(trees), lengths(lapply(trees, `[[`, "left")))[split]
  v <- column("variable_id")[split]
  p <- column("prob_difference")[split]
  cell_size <- if (is.null(size)) column("n1") + column("n2") else unlist(size, use.names = FALSE)
  cell_size <- cell_size[split]
  # A non-finite score leaves the cell's state unknown: it adds nothing.
  p[!is.finite(p)] <- 0
  w <- weights[tree_of]
  by_var <- function(value) {
    out <- numeric(d)
    if (length(value)) {
      s <- rowsum(value, v, reorder = TRUE)
      out[as.integer(rownames(s))] <- s[, 1L]
    }
    out
  }
  # The largest probability per tree and variable, then weighted per variable.
  max_prob <- rep(NA_real_, d)
  if (length(p)) {
    key <- (tree_of - 1) * d + v
    top <- tapply(p, key, max)
    k <- as.numeric(names(top))
    top_var <- as.integer((k - 1) %% d + 1)
    top_w <- weights[(k - top_var) / d + 1]
    s <- rowsum(top_w * as.vector(top), top_var, reorder = TRUE)
    max_prob[as.integer(rownames(s))] <- s[, 1L]
  }
  expected <- by_var(w * p)
  out <- data.frame(
    variable = variables,
    expected_differ = expected,
    share = expected / sum(expected),
    observations = by_var(w * p * cell_size),
    cuts = by_var(w),
    max_prob = max_prob,
    stringsAsFactors = FALSE
  )
  out <- out[order(-out$expected_differ, -out$observations, seq_len(d)), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The search's control with every particle's tree kept, where the engine
# allows it.
keep_trees <- function(control) {
  if (control$particles <= max_kept_particles) control$keep_particles <- TRUE
  control
}

# Importance over the particles of independent searches run under
# keep_trees(), each particle weighted by its weight times its search's
# share of the evidence; NULL when the particles could not be kept (the
# engine then returns an empty list of them).
particle_importance <- function(searches, share, variables) {
  trees <- unlist(lapply(searches, `[[`, "particles"), recursive = FALSE)
  if (length(trees) == 0L) return(NULL)
  importance_table(trees, unlist(Map(function(s, w) s$weights * w, searches, share)), variables)
}

# Importance from the exact sum: over the cells of its reported tree, each
# counted with the posterior probability that a tree holds it, cuts it and
# is in state differ there (over all trees, not only the reported one).
exact_importance <- function(exact, variables) {
  tree <- exact$tree
  tree$prob_difference <- exact$prob_cell_differ
  importance_table(list(tree), 1, variables)
}
