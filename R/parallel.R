# Searches that can run side by side (the permutations of one comparison, the
# pairs of a many-group comparison) are futures: the caller's future::plan()
# decides where they run. Each task draws from its own L'Ecuyer-CMRG stream,
# made from the caller's generator by future.apply, so the results depend on
# the seed only, never on the plan, the number of workers or the chunking.

# future_lapply() with one seed stream per element, in two chunks per
# worker: `...` (the mapped data) travels with every future, and with one
# element per future the transfers kept two workers idle a third of the time,
# while two chunks each still even out searches of different lengths.
run_tasks <- function(x, fun, ...) {
  future.apply::future_lapply(x, fun, ..., future.seed = TRUE,
                              future.scheduling = 2)
}
