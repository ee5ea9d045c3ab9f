# Searches that can run side by side (the permutations of one comparison, the
# pairs of a many-group comparison) are futures: the caller's future::plan()
# decides where they run. Each task draws from its own L'Ecuyer-CMRG stream,
# made from the caller's generator by future.apply, so the results depend on
# the seed only, never on the plan, the number of workers or the chunking.

# future_lapply() with one seed stream per element, in two chunks per
# worker: `...` (the mapped data) travels with every future, and with one
# element per future the transfers kept two workers idle a third of the time,
# while two chunks each still even out searches of different lengths.
# `seeds`, one per element, gives each its stream instead of drawing them
# from the caller's generator; FALSE, for tasks that draw nothing, none.
run_tasks <- function(x, fun, ..., seeds = NULL) {
  run <- function() {
    future.apply::future_lapply(x, fun, ..., future.seed = if (is.null(seeds)) TRUE else seeds,
                                future.scheduling = 2, future.globals = FALSE)
  }
  # Given streams, future.apply leaves the caller's generator where the last
  # task left it (drawing them, it advances it by one draw): put it back.
  if (is.list(seeds)) with_generator_kept(run()) else run()
}

# The streams run_tasks() would give `count` tasks, one each, drawn from the
# caller's generator as it draws them: tasks that do several elements' work
# at once start each element from its stream, so that its draws are those
# it would make alone.
task_seeds <- function(count) {
  run_tasks(seq_len(count), function(i) get(".Random.seed", envir = globalenv()))
}

# The value of `expr`, evaluated with R's generator put back afterwards in
# the state it had before (or without a state, if it had none), so that
# what `expr` draws leaves every later draw as it was.
with_generator_kept <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) {
    assign(".Random.seed", seed, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  })
  expr
}
