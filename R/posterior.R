# What the report reads of a search's whole posterior over trees: its
# particles' trees and weights, kept while they are at hand so that a fit
# keeps only what the report made of them.

# The search's control with every particle's tree kept, where the engine
# allows it.
keep_trees <- function(control) {
  if (control$particles <= max_kept_particles) control$keep_particles <- TRUE
  control
}

# The particles of independent searches run under keep_trees(), each
# weighted by its weight times its search's share of the evidence: their
# node tables (`trees`) and weights (`weights`). Where the engine could not
# keep them, the reported tree of the `best` search stands for them all.
searched_particles <- function(searches, share, best) {
  trees <- unlist(lapply(searches, `[[`, "particles"), recursive = FALSE)
  if (length(trees) == 0L) return(list(trees = list(best$tree), weights = 1))
  weights <- unlist(Map(function(s, w) s$weights * w, searches, share))
  list(trees = trees, weights = weights / sum(weights))
}

# Each particle's split nodes: their posterior probability of a difference
# (0 where it is not finite: the state is not known), cut variable and cell
# bounds on the `d` variables.
particle_splits <- function(particles, d) {
  lapply(particles$trees, function(tree) {
    split <- which(is_split(tree))
    p <- tree$prob_difference[split]
    p[!is.finite(p)] <- 0
    b <- unit_bounds(tree, d)
    list(p = p, variable = tree$variable_id[split], lo = b$lo[split, , drop = FALSE],
         hi = b$hi[split, , drop = FALSE])
  })
}

# The weighted mean over the particles of the largest probability of a
# difference among the split nodes that `pick(splits)` names (a logical per
# node), 0 where it names none. A difference at any of them implies one at
# the largest, so this is a lower bound of the posterior probability that the
# samples differ at one of them.
particle_max_prob <- function(weights, splits, pick) {
  sum(weights * vapply(splits, function(s) {
    chosen <- s$p[pick(s)]
    if (length(chosen) == 0L) 0 else max(chosen)
  }, numeric(1)))
}

# Per variable of `d`, the particles' probability that the samples differ
# at a cut on it.
particle_variable_prob <- function(particles, d) {
  splits <- particle_splits(particles, d)
  vapply(seq_len(d), function(v) {
    particle_max_prob(particles$weights, splits, function(s) s$variable == v)
  }, numeric(1))
}

# Per region (rows of the unit-cube bounds `lo`, `hi`), the particles'
# probability that the samples differ within it: at a split node whose cell
# lies inside it.
particle_region_prob <- function(particles, lo, hi) {
  d <- ncol(lo)
  splits <- particle_splits(particles, d)
  vapply(seq_len(nrow(lo)), function(k) {
    particle_max_prob(particles$weights, splits, function(s) {
      rowSums(s$lo >= rep(lo[k, ], each = nrow(s$lo)) &
                s$hi <= rep(hi[k, ], each = nrow(s$hi))) == d
    })
  }, numeric(1))
}
