# How the permuted and per-pair analyses run: the same results under every
# future plan, and progress reported along the way.

# The result of `run()` under a fresh seed, with the generator's state
# afterwards and whether its kind is the one in force before.
seeded <- function(run, seed) {
  kind <- RNGkind()
  set.seed(seed)
  value <- run()
  list(value = value, after = get(".Random.seed", globalenv()),
       same_kind = identical(RNGkind(), kind))
}

# `run()` under each plan: sequential, two local processes, and a cluster
# of one localhost worker; the plan in force before is restored. Each plan
# starts its own workers, so the tasks also load the installed package.
under_plans <- function(run, seed) {
  oplan <- future::plan()
  on.exit(future::plan(oplan))
  future::plan(future::sequential)
  out <- list(sequential = seeded(run, seed))
  future::plan(future::multisession, workers = 2)
  out$multisession <- seeded(run, seed)
  future::plan(future::cluster, workers = "localhost")
  out$cluster <- seeded(run, seed)
  out
}

test_that("permutations and a three-group comparison do not depend on the plan", {
  s <- two_frames(40, shift = 1.5)
  d <- three_groups()
  runs <- under_plans(function() {
    list(two = quorvel(s$x, s$y, permutations = 7, control = quick),
         # 3 permutations cannot clear Holm's floor for 3 pairs: warned about.
        three = suppressWarnings(quorvel(cbind(a, b) ~ g, data = d, permutations = 3,
                                         control = quick)))
  }, 21)
  ref <- runs$sequential
  for (plan in names(runs)[-1]) {
    got <- runs[[plan]]
    expect_identical(got$value$two$permuted, ref$value$two$permuted, info = plan)
    expect_identical(got$value$two$p_value, ref$value$two$p_value, info = plan)
    expect_identical(got$value$two$engine, ref$value$two$engine, info = plan)
    expect_identical(got$value$three$table, ref$value$three$table, info = plan)
    expect_identical(got$value$three$fits, ref$value$three$fits, info = plan)
    expect_identical(got$after, ref$after, info = plan)
    expect_true(got$same_kind, info = plan)
  }
  expect_true(ref$same_kind)
  expect_identical(names(runs), c("sequential", "multisession", "cluster"))
})

test_that("progress is reported along the permutations and the pairs", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  ticks <- function(expr) {
    n <- 0
    withCallingHandlers(expr, progression = function(c) {
      if (identical(c$type, "update")) n <<- n + c$amount
    })
    n
  }
  s <- two_frames(40, shift = 1.5)
  d <- three_groups()
  expect_identical(ticks(quorvel(s$x, s$y, permutations = 5, control = quick)), 5)
  expect_warning(groups <- ticks(quorvel(cbind(a, b) ~ g, data = d, permutations = 2,
                                         control = quick)), "no adjusted p-value")
  expect_identical(groups, 9)
  expect_identical(ticks(quorvel(s$x, s$y, control = quick, permutations = 0)), 0)
})
