# Directions beyond the variables: the analysis on the variables ("axes"),
# on the principal components of the standardised pooled data
# ("components") and their combination by the mean of the two Bayes factors
# ("both"), beside the energy distance test, on differences that do not lie
# along one variable, on unbalanced samples and on random halves of real
# data sets. It extends bench/power.R, whose scenarios all lie along
# variable 1 with balanced samples.
#
# Run from the repository root with the package (and energy) installed:
#   Rscript bench/directions.R peer    # energy tests on every data set (cached)
#   Rscript bench/directions.R fit     # quorvel(directions = "both") (cached);
#                                      # its two analyses give "axes" and
#                                      # "components" as well; "fit 1 2" and
#                                      # "fit 2 2" share the work between two
#                                      # processes
#   Rscript bench/directions.R variables  # each variable alone (cached);
#                                      # "variables 1 2" and "variables 2 2"
#                                      # as for fit
#   Rscript bench/directions.R calib   # permutation level of the default,
#                                      # B = 19 (cached); "calib 1 2" and
#                                      # "calib 2 2" as for fit
#   Rscript bench/directions.R settings  # the default directions under other
#                                      # settings of qv_prior() (cached);
#                                      # "settings 1 2" and "settings 2 2" as
#                                      # for fit
#   Rscript bench/directions.R default  # the default call, one per data set
#                                      # (cached); "default 1 2" and
#                                      # "default 2 2" as for fit
#   Rscript bench/directions.R location  # the shift in location alone on
#                                      # every data set (a few seconds)
#   Rscript bench/directions.R before LIB  # the default call of the build
#                                      # before the shift in location (held
#                                      # in library LIB) on every 8th data
#                                      # set, against part default
#   Rscript bench/directions.R report > bench/directions.out
# QV_QUICK=1 runs 2 data sets per cell (files ending in -quick.rds).
# Last run (bench/directions.out): on the shared machine under a load of
# about 10, the energy tests 40 min in one process, the fits 35 min in two
# processes, part calib 5 min in two; part settings 6 min in two on the idle
# machine.
#
# Simulated data, with n the size of the smaller sample and k = sqrt(250 / n)
# (every effect shrinks like 1 / sqrt(n), as in bench/power.R):
#   null      - both samples standard normal in d independent variables;
#   null_corr - both samples normal with every correlation 0.9;
#   shift     - variable 1 of sample 2 shifted by 0.25 k (independent);
#   scale     - variable 1 of sample 2 multiplied by 1 + 0.3 k;
#   contrast  - correlation 0.9 between all variables, sample 2 shifted by
#               0.1 k along (1, -1, 0, ...) / sqrt(2): a difference across
#               strongly correlated variables, in a thin direction that is
#               not a variable;
#   diagonal  - independent variables, sample 2 shifted by 0.25 k along
#               (1, ..., 1) / sqrt(d), a direction that mixes all variables;
#   unbal4, unbal10 - shift as above with sample 2 four and ten times as
#               large as sample 1 (n is sample 1's size), and their nulls
#               null4, null10.
# Balanced cells: n in {100, 250, 500}, d in {2, 5, 10}. Unbalanced: 1:4 at
# n = 100 and 250, 1:10 at n = 100 (the energy test at 2750 observations
# takes about 5 s a call on this machine). 20 data sets per cell, so an AUC
# carries about +-0.05 of Monte Carlo error (+-0.07 near 0.75).
# Real null sets: 10 random halves of each of 12 data sets of R and MASS.
# Every data set has its own seed. The constants were fixed before any
# quorvel result on these scenarios was seen.

suppressPackageStartupMessages(library(quorvel))

args <- commandArgs(trailingOnly = TRUE)
part <- args[1]
if (is.na(part)) part <- "report"
quick <- identical(Sys.getenv("QV_QUICK"), "1")
out_file <- function(name) {
  file.path("bench", paste0("directions-", name, if (quick) "-quick", ".rds"))
}
reps <- if (quick) 2L else 20L

balanced <- c("null", "null_corr", "shift", "scale", "contrast", "diagonal")
unbalanced <- c("null4", "unbal4", "null10", "unbal10")
scenarios <- c(balanced, unbalanced)
ratio_of <- c(null = 1, null_corr = 1, shift = 1, scale = 1, contrast = 1, diagonal = 1,
              null4 = 4, unbal4 = 4, null10 = 10, unbal10 = 10)
# Each alternative and the null sets it is ranked against.
null_of <- c(shift = "null", scale = "null", diagonal = "null", contrast = "null_corr",
             unbal4 = "null4", unbal10 = "null10")

correlated <- function(m, d, rho) {
  f <- stats::rnorm(m)
  sqrt(rho) * f + sqrt(1 - rho) * matrix(stats::rnorm(m * d), m)
}

generate <- function(scenario, n, d) {
  k <- sqrt(250 / n)
  m <- n * ratio_of[[scenario]]
  corr <- scenario %in% c("null_corr", "contrast")
  x <- if (corr) correlated(n, d, 0.9) else matrix(stats::rnorm(n * d), n)
  y <- if (corr) correlated(m, d, 0.9) else matrix(stats::rnorm(m * d), m)
  if (scenario %in% c("shift", "unbal4", "unbal10")) {
    y[, 1] <- y[, 1] + 0.25 * k
  } else if (scenario == "scale") {
    y[, 1] <- y[, 1] * (1 + 0.3 * k)
  } else if (scenario == "contrast") {
    y[, 1] <- y[, 1] + 0.1 * k / sqrt(2)
    y[, 2] <- y[, 2] - 0.1 * k / sqrt(2)
  } else if (scenario == "diagonal") {
    y <- y + 0.25 * k / sqrt(d)
  }
  colnames(x) <- colnames(y) <- paste0("V", seq_len(d))
  list(x = x, y = y)
}

sim_design <- function() {
  g <- rbind(
    expand.grid(rep = seq_len(reps), scenario = balanced, d = c(2, 5, 10), n = c(100, 250, 500),
                stringsAsFactors = FALSE),
    expand.grid(rep = seq_len(reps), scenario = c("null4", "unbal4"), d = c(2, 5, 10),
                n = c(100, 250), stringsAsFactors = FALSE),
    expand.grid(rep = seq_len(reps), scenario = c("null10", "unbal10"), d = c(2, 5, 10),
                n = 100, stringsAsFactors = FALSE))
  g$seed <- as.integer(match(g$scenario, scenarios) * 1e7 + g$n * 1e3 + g$d * 1e2 + g$rep)
  g$id <- sprintf("%s_n%d_d%d_r%02d", g$scenario, g$n, g$d, g$rep)
  g
}

# Real data sets without their grouping; complete rows of numeric columns.
real_sets <- function() {
  num <- function(df) {
    df <- df[, vapply(df, is.numeric, logical(1)), drop = FALSE]
    as.matrix(df[stats::complete.cases(df), , drop = FALSE])
  }
  list(
    iris = num(iris[1:4]),
    crabs = num(MASS::crabs[4:8]),
    Boston = num(MASS::Boston[c("crim", "nox", "rm", "age", "dis", "medv")]),
    airquality = num(airquality[1:4]),
    faithful = num(faithful),
    Cars93 = num(MASS::Cars93[c("Price", "MPG.city", "Horsepower", "Weight", "Length")]),
    birthwt = num(MASS::birthwt[c("bwt", "age", "lwt")]),
    quakes = num(quakes[c("lat", "long", "depth", "mag", "stations")]),
    Pima = num(MASS::Pima.tr[1:7]),
    biopsy = num(MASS::biopsy[2:10]),
    swiss = num(swiss),
    USArrests = num(USArrests)
  )
}

real_design <- function() {
  sets <- names(real_sets())
  g <- expand.grid(rep = seq_len(if (quick) 2L else 10L), set = sets, stringsAsFactors = FALSE)
  g$seed <- as.integer(9e7 + match(g$set, sets) * 1e3 + g$rep)
  g$id <- sprintf("half_%s_r%02d", g$set, g$rep)
  g
}

# Sample 1 and sample 2 of one data set (a row of a design).
data_of <- function(row) {
  set.seed(row$seed)
  if (!is.null(row$set)) {
    x <- real_sets()[[row$set]]
    first <- sample(nrow(x), nrow(x) %/% 2)
    return(list(x = x[first, , drop = FALSE], y = x[-first, , drop = FALSE]))
  }
  generate(row$scenario, row$n, row$d)
}

# ---- energy test -------------------------------------------------------------

energy_p <- function(x, y, standardise) {
  z <- rbind(x, y)
  if (standardise) z <- scale(z)
  set.seed(1)
  energy::eqdist.etest(z, c(nrow(x), nrow(y)), R = 199)$p.value
}

part_peer <- function() {
  path <- out_file("peer")
  done <- if (file.exists(path)) readRDS(path) else NULL
  rows <- rbind(sim_design()[, c("id", "seed")], real_design()[, c("id", "seed")])
  todo <- setdiff(rows$id, done$id)
  sim <- sim_design()
  real <- real_design()
  for (chunk in split(todo, ceiling(seq_along(todo) / 100))) {
    res <- do.call(rbind, lapply(chunk, function(id) {
      row <- if (id %in% sim$id) sim[sim$id == id, ] else real[real$id == id, ]
      dat <- data_of(row)
      t0 <- proc.time()[[3]]
      std <- energy_p(dat$x, dat$y, TRUE)
      # On the simulated data every variable has unit variance, so the raw
      # test is run on the real halves only.
      raw <- if (!is.null(row$set)) energy_p(dat$x, dat$y, FALSE) else NA_real_
      data.frame(id = id, energy_std = std, energy_raw = raw,
                 seconds = proc.time()[[3]] - t0)
    }))
    done <- rbind(done, res)
    saveRDS(done, path)
    cat(sprintf("peer: %d of %d\n", nrow(done), nrow(rows)))
  }
}

# ---- quorvel -----------------------------------------------------------------

fit_row <- function(row) {
  dat <- data_of(row)
  set.seed(row$seed + 1L)
  t0 <- proc.time()[[3]]
  fit <- quorvel(dat$x, dat$y, directions = "both")
  a <- fit$analyses
  comp <- if (is.null(a$components)) a$axes else a$components
  data.frame(id = row$id, prob_null = fit$prob_null, log_bf = fit$log_bf,
             prob_axes = a$axes$prob_null, lbf_axes = a$axes$log_bf,
             prob_comp = comp$prob_null, lbf_comp = comp$log_bf,
             seconds = proc.time()[[3]] - t0)
}

# `shard` = c(k, m): the k-th of m interleaved shares of the data sets, so
# that m processes can share the work; each saves its own file. `row`
# analyses one data set (a row of the design), `results` reads what every
# share of `name` has saved so far.
run_share <- function(name, shard, results, row) {
  path <- out_file(if (shard[2] == 1L) name else sprintf("%s%d", name, shard[1]))
  done <- results()
  mine <- if (file.exists(path)) readRDS(path) else NULL
  sim <- sim_design()
  real <- real_design()
  all <- c(sim$id, real$id)
  all <- all[seq_along(all) %% shard[2] == shard[1] - 1L]
  todo <- setdiff(all, done$id)
  for (chunk in split(todo, ceiling(seq_along(todo) / 50))) {
    res <- do.call(rbind, lapply(chunk, function(id) {
      row(if (id %in% sim$id) sim[sim$id == id, ] else real[real$id == id, ])
    }))
    mine <- rbind(mine, res)
    saveRDS(mine, path)
    cat(sprintf("%s: %d of %d\n", name, nrow(mine), length(all)))
  }
}

part_fit <- function(shard = c(1L, 1L)) run_share("fit", shard, fit_results, fit_row)

# The default call (permutations = 0) on every data set: its P(null) (under
# the tree prior's odds), log BF and prior P(null), each analysis's
# (`_axes`, `_comp`, `_var`; the shift in location's `lbf_loc`), how each
# was scored (exact or searched), the largest log BF of a variable alone and
# its variable, and the analysis whose tree the fit reports. Where the sums
# are exact (every data set here) the figures do not depend on the seed.
default_row <- function(row) {
  dat <- data_of(row)
  set.seed(row$seed + 1L)
  t0 <- proc.time()[[3]]
  fit <- quorvel(dat$x, dat$y, permutations = 0)
  seconds <- proc.time()[[3]] - t0
  a <- fit$analyses
  part <- function(p, what) if (is.null(p)) NA else p[[what]]
  each <- a$each_variable$each
  data.frame(id = row$id, prob_null = fit$prob_null_prior_odds, log_bf = fit$log_bf,
             prior_null = fit$prior_null,
             lbf_axes = a$axes$log_bf, prob_axes = a$axes$prob_null,
             prior_axes = a$axes$prior_null,
             lbf_comp = part(a$components, "log_bf"), prob_comp = part(a$components, "prob_null"),
             prior_comp = part(a$components, "prior_null"),
             lbf_var = part(a$each_variable, "log_bf"),
             prob_var = part(a$each_variable, "prob_null"),
             prior_var = part(a$each_variable, "prior_null"),
             lbf_loc = part(a$location, "log_bf"),
             lbf_best_var = if (is.null(each)) NA else max(each$log_bf),
             best_var = if (is.null(each)) NA else which.max(each$log_bf),
             lbf_v1 = if (is.null(each)) NA else each$log_bf[1],
             methods = paste(vapply(a, `[[`, "", "method"), collapse = ","),
             reported = fit$reported, seconds = seconds, stringsAsFactors = FALSE,
             shown_variables(fit), shown_cells(fit))
}

# What a reader of each analysis's cells would see on the tree it reports:
# its largest posterior probability of a difference in one cell (`maxp_`;
# print lists the cells from 0.5) and that tree's own P(null) (`tnull_`).
shown_cells <- function(fit) {
  keys <- c(axes = "axes", comp = "components", var = "each_variable")
  out <- list()
  for (k in names(keys)) {
    a <- fit$analyses[[keys[[k]]]]
    cells <- if (is.null(a)) NULL else a$cells[a$cells$left > 0L, , drop = FALSE]
    out[[paste0("maxp_", k)]] <- if (is.null(cells)) NA else max(c(0, cells$prob_difference))
    out[[paste0("tnull_", k)]] <- if (is.null(a)) NA else a$tree_null
  }
  as.data.frame(out)
}

# What the cells of each analysis point a reader to: the variable of the
# tree on the variables with the most probable difference
# (`axes_top`, its number), and of the tree on the components, the
# component with the most (`comp_top`), its largest loading's variable
# (`comp_top_var`), the absolute loading of variable 1 and that on the
# contrast (1, -1, 0, ...) / sqrt(2) (`comp_top_v1`, `comp_top_contrast`:
# the cosines with those directions, the loadings having length 1).
shown_variables <- function(fit) {
  top <- function(imp) imp$variable[which.max(imp$prob_difference)]
  axes_top <- match(top(fit$analyses$axes$importance), fit$variables)
  comp <- fit$analyses$components
  if (is.null(comp)) {
    return(data.frame(axes_top = axes_top, comp_top = NA, comp_top_var = NA,
                      comp_top_v1 = NA, comp_top_contrast = NA))
  }
  pc <- top(comp$importance)
  l <- fit$components$loadings[, pc]
  data.frame(axes_top = axes_top, comp_top = match(pc, colnames(fit$components$loadings)),
             comp_top_var = which.max(abs(l)), comp_top_v1 = abs(l[[1]]),
             comp_top_contrast = abs(l[[1]] - l[[2]]) / sqrt(2))
}

# `shard` as for part fit.
part_default <- function(shard = c(1L, 1L)) {
  run_share("default", shard, default_results, default_row)
}

default_results <- function() {
  files <- list.files("bench", pattern = sprintf("^directions-default[0-9]*%s[.]rds$",
                                                 if (quick) "-quick" else ""), full.names = TRUE)
  if (length(files) == 0L) return(NULL)
  res <- do.call(rbind, lapply(files, readRDS))
  res[!duplicated(res$id), , drop = FALSE]
}

# Every cached fit, from one process or several.
fit_results <- function() {
  files <- list.files("bench", pattern = sprintf("^directions-fit[0-9]*%s[.]rds$",
                                                 if (quick) "-quick" else ""), full.names = TRUE)
  res <- do.call(rbind, lapply(files, readRDS))
  res[!duplicated(res$id), , drop = FALSE]
}

# ---- the shift in location ------------------------------------------------------

# The shift in location alone on every data set, with the package's own
# functions: its log Bayes factor (`lbf_loc`, the mixture the default
# weighs), and, for the report's comparison of other location models, the
# mean over the variables of each one's factor (`lbf_loc_each`), the joint
# factor (`lbf_loc_joint`) and the largest of one variable (`lbf_loc_max`).
# It reads no random number and takes a few seconds for all of them.
part_location <- function() {
  sim <- sim_design()
  real <- real_design()
  rows <- c(lapply(seq_len(nrow(sim)), function(i) sim[i, ]),
            lapply(seq_len(nrow(real)), function(i) real[i, ]))
  t0 <- proc.time()[[3]]
  res <- do.call(rbind, lapply(rows, function(row) {
    dat <- data_of(row)
    group <- rep(0:1, c(nrow(dat$x), nrow(dat$y)))
    f <- quorvel:::location_factors(quorvel:::normal_scores(rbind(dat$x, dat$y)), group)
    data.frame(id = row$id, lbf_loc = f$log_bf, lbf_loc_each = quorvel:::mean_log(f$each),
               lbf_loc_joint = f$joint, lbf_loc_max = max(f$each))
  }))
  cat(sprintf("location: %d data sets in %.1f s\n", nrow(res), proc.time()[[3]] - t0))
  saveRDS(res, out_file("location"))
}

# The analyses of part default combined as combine_evidence() combines them
# in a fit: at the prior weights of chosen_analyses("all", d), or with the
# shift's factor from column `loc` (part location) and its weight `weight`
# (the trees sharing the rest), or without the shift (`weight = 0`: the
# three trees at equal weights, the default before the shift joined).
with_location <- function(res, loc = "lbf_loc", weight = NULL) {
  combined <- lapply(seq_len(nrow(res)), function(i) {
    r <- res[i, ]
    analyses <- quorvel:::chosen_analyses("all", r$d)
    keys <- quorvel:::analysis_keys(analyses)
    parts <- list(axes = list(log_bf = r$lbf_axes, prior_null = r$prior_axes),
                  components = list(log_bf = r$lbf_comp, prior_null = r$prior_comp),
                  each_variable = list(log_bf = r$lbf_var, prior_null = r$prior_var),
                  location = list(log_bf = r[[loc]], prior_null = NA_real_))
    parts <- Map(function(p, a) c(list(prob_null = NA_real_), p, weight = a$weight),
                 parts[keys], analyses)
    if (identical(weight, 0)) {
      parts <- lapply(parts[setdiff(keys, "location")], `[`, c("prob_null", "log_bf", "prior_null"))
    } else if (!is.null(weight)) {
      for (k in keys) parts[[k]]$weight <- if (k == "location") weight else (1 - weight) / 3
    }
    quorvel:::combine_evidence(parts)[c("log_bf", "prior_null")]
  })
  log_bf <- vapply(combined, `[[`, numeric(1), "log_bf")
  prior <- vapply(combined, `[[`, numeric(1), "prior_null")
  data.frame(id = res$id, log_bf_now = log_bf, prior_now = prior,
             prob_now = plogis(qlogis(prior) - log_bf))
}

# The default call of the build before the shift in location joined (a
# library holding it, `lib`), on every `every`-th data set (simulated, then
# the halves; 195 in all), in a child process: its log BF and P(null), to
# check that the trees of part default, combined as that build combined
# them, are its default.
part_before <- function(lib, every = 8L) {
  if (is.na(lib) || !dir.exists(lib)) stop("part before needs the library of the build before")
  sim <- sim_design()
  real <- real_design()
  rows <- c(lapply(seq_len(nrow(sim)), function(i) sim[i, ]),
            lapply(seq_len(nrow(real)), function(i) real[i, ]))
  rows <- rows[seq_along(rows) %% every == 1L]
  child <- function(rows, lib) {
    stopifnot(dirname(find.package("quorvel")) == normalizePath(lib))
    do.call(rbind, lapply(rows, function(row) {
      dat <- data_of(row)
      set.seed(row$seed + 1L)
      fit <- quorvel(dat$x, dat$y, permutations = 0)
      data.frame(id = row$id, log_bf = fit$log_bf, prob_null = fit$prob_null_prior_odds,
                 prior_null = fit$prior_null)
    }))
  }
  t0 <- proc.time()[[3]]
  res <- in_child(child, list(rows = rows, lib = lib), lib)
  cat(sprintf("before: %d data sets in %.0f s\n", nrow(res), proc.time()[[3]] - t0))
  saveRDS(res, out_file("before"))
}

# `f(args)` evaluated in a fresh Rscript process whose quorvel is the one
# in library `lib`, with this script's functions; its value back.
in_child <- function(f, args, lib) {
  io <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  saveRDS(list(f = f, args = args), io)
  writeLines(c(sprintf("src <- readLines(%s)", deparse(file.path("bench", "directions.R"))),
               "eval(parse(text = src[seq_len(max(grep('switch(part,', src, fixed = TRUE)) - 1L)]))",
               sprintf("job <- readRDS(%s)", deparse(io)),
               "environment(job$f) <- globalenv()",
               sprintf("saveRDS(do.call(job$f, job$args), %s)", deparse(io))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script,
                    env = paste0("R_LIBS=", normalizePath(lib)))
  if (status != 0L) stop("the child process failed")
  readRDS(io)
}

# Level of the permutation p-value at 0.05 with B = 19: every null data set
# of the null cells with n = 100 and d = 2 or 5 (balanced and unbalanced;
# 160) and every random half of a real data set (120). `shard` as for part
# fit. (An earlier run took five of each cell and two halves of each data
# set, 64 in all.)
part_calib <- function(shard = c(1L, 1L)) {
  sim <- sim_design()
  g <- sim[sim$n == 100 & sim$scenario %in% c("null", "null_corr", "null4", "null10") &
             sim$d %in% c(2, 5), ]
  real <- real_design()
  rows <- c(lapply(seq_len(nrow(g)), function(i) g[i, ]),
            lapply(seq_len(nrow(real)), function(i) real[i, ]))
  rows <- rows[seq_along(rows) %% shard[2] == shard[1] - 1L]
  res <- do.call(rbind, lapply(rows, function(row) {
    dat <- data_of(row)
    set.seed(row$seed + 2L)
    fit <- quorvel(dat$x, dat$y, permutations = 19)
    data.frame(id = row$id, p_value = fit$p_value)
  }))
  saveRDS(res, out_file(if (shard[2] == 1L) "calib" else sprintf("calib%d", shard[1])))
}

calib_results <- function() {
  files <- list.files("bench", pattern = sprintf("^directions-calib[0-9]*%s[.]rds$",
                                                 if (quick) "-quick" else ""), full.names = TRUE)
  do.call(rbind, lapply(files, readRDS))
}

# Each variable alone, as the default analysis runs it beside the two trees:
# the log Bayes factor, P(null) and prior P(null) of a search on one
# variable. The default runs these searches in the same call as the two
# trees; here each runs in its own call under its own seed, which gives the
# same statistic with other random numbers.
part_variables <- function(shard = c(1L, 1L)) {
  sim <- sim_design()
  real <- real_design()
  rows <- c(lapply(seq_len(nrow(sim)), function(i) sim[i, ]),
            lapply(seq_len(nrow(real)), function(i) real[i, ]))
  rows <- rows[seq_along(rows) %% shard[2] == shard[1] - 1L]
  path <- out_file(if (shard[2] == 1L) "variables" else sprintf("variables%d", shard[1]))
  res <- NULL
  for (k in seq_along(rows)) {
    row <- rows[[k]]
    dat <- data_of(row)
    res <- rbind(res, do.call(rbind, lapply(seq_len(ncol(dat$x)), function(j) {
      set.seed(row$seed + 3L + j)
      f <- quorvel(dat$x[, j, drop = FALSE], dat$y[, j, drop = FALSE], permutations = 0)
      data.frame(id = row$id, var = j, lbf = f$log_bf, prob = f$prob_null, prior = f$prior_null)
    })))
    if (k %% 50 == 0) {
      saveRDS(res, path)
      cat(sprintf("variables: %d of %d\n", k, length(rows)))
    }
  }
  saveRDS(res, path)
}

# Per data set: the analysis of each variable alone read as one (the mean of
# their Bayes factors and of their prior P(null)), and the default, which
# combines it with the two trees in the same way.
variables_results <- function(fit) {
  files <- list.files("bench", pattern = sprintf("^directions-variables[0-9]*%s[.]rds$",
                                                 if (quick) "-quick" else ""), full.names = TRUE)
  v <- do.call(rbind, lapply(files, readRDS))
  mean_bf <- function(l) { top <- max(l); top + log(mean(exp(l - top))) }
  # prob_v1: variable 1 alone, where the simulated shifts and scale
  # changes lie: what a search would give if it knew where to look.
  per_set <- do.call(rbind, lapply(split(v, v$id), function(s) data.frame(
    id = s$id[1], lbf_var = mean_bf(s$lbf), prior_var = mean(s$prior),
    prob_v1 = s$prob[s$var == 1L])))
  out <- merge(fit, per_set, by = "id")
  out$prob_var <- plogis(qlogis(out$prior_var) - out$lbf_var)
  prior_axes <- plogis(qlogis(out$prob_axes) + out$lbf_axes)
  prior_comp <- plogis(qlogis(out$prob_comp) + out$lbf_comp)
  out$lbf_all <- mapply(function(a, b, c) mean_bf(c(a, b, c)), out$lbf_axes, out$lbf_comp,
                        out$lbf_var)
  out$prior_all <- (prior_axes + prior_comp + out$prior_var) / 3
  out$prob_all <- plogis(qlogis(out$prior_all) - out$lbf_all)
  out
}

# Other settings of the prior under the default directions, each in one call
# per data set: whether a setting the search already offers closes the gap to
# the energy test on shifts without losing elsewhere. The balanced cells only.
setting_priors <- list(
  default = NULL,
  midpoint_spike = list(midpoint_spike = TRUE),
  split_grid_1 = list(split_grid = 1),
  split_grid_3 = list(split_grid = 3),
  split_grid_7 = list(split_grid = 7),
  max_depth_1 = list(max_depth = 1),
  max_depth_2 = list(max_depth = 2)
)

part_settings <- function(shard = c(1L, 1L)) {
  sim <- sim_design()
  sim <- sim[sim$scenario %in% balanced, ]
  jobs <- expand.grid(i = seq_len(nrow(sim)), setting = names(setting_priors),
                      stringsAsFactors = FALSE)
  jobs <- jobs[seq_len(nrow(jobs)) %% shard[2] == shard[1] - 1L, ]
  path <- out_file(if (shard[2] == 1L) "settings" else sprintf("settings%d", shard[1]))
  res <- do.call(rbind, lapply(seq_len(nrow(jobs)), function(k) {
    row <- sim[jobs$i[k], ]
    dat <- data_of(row)
    set.seed(row$seed + 1L)
    prior <- do.call(qv_prior, as.list(setting_priors[[jobs$setting[k]]]))
    fit <- quorvel(dat$x, dat$y, prior = prior, permutations = 0)
    data.frame(id = row$id, setting = jobs$setting[k], prob_null = fit$prob_null,
               log_bf = fit$log_bf)
  }))
  saveRDS(res, path)
}

settings_results <- function() {
  files <- list.files("bench", pattern = sprintf("^directions-settings[0-9]*%s[.]rds$",
                                                 if (quick) "-quick" else ""), full.names = TRUE)
  do.call(rbind, lapply(files, readRDS))
}

# Mean AUC over the cells of each alternative, and the share of null sets
# below P(null) 0.5, for every setting of part settings.
report_settings <- function(sim, peer) {
  set <- settings_results()
  if (is.null(set)) return(invisible())
  res <- merge(merge(sim, set, by = "id"), peer, by = "id")
  alternatives <- c("shift", "scale", "diagonal", "contrast")
  tab <- do.call(rbind, lapply(split(res, res$setting), function(r) {
    cells <- cell_pairs(r, alternatives)
    aucs <- vapply(alternatives, function(a) {
      mean(vapply(Filter(function(cell) cell$alternative == a, cells),
                  function(cell) auc(cell$alt$prob_null, cell$null$prob_null), numeric(1)))
    }, numeric(1))
    nulls <- r[r$scenario %in% c("null", "null_corr"), ]
    data.frame(setting = r$setting[1], t(aucs), null_lt_0.5 = sum(nulls$prob_null < 0.5),
               null_sets = nrow(nulls))
  }))
  tab <- tab[match(names(setting_priors), tab$setting), ]
  cat("\nOther settings of qv_prior() with the default directions, one call per data set:\n")
  cat("mean AUC over the balanced cells, and null sets with P(null) < 0.5\n")
  print(format(tab, digits = 2), row.names = FALSE)
}

# ---- report ------------------------------------------------------------------

# The default as it is now (part default: one call per data set, exact sums
# where affordable) beside the default measured before (`prob_all` of
# variables_results(): the two trees of part fit and each variable alone of
# part variables, searched, combined as the default combines them) and the
# energy test.
report_default <- function(sim, before, peer) {
  now <- default_results()
  if (is.null(now)) return(invisible())
  res <- merge(merge(merge(sim, now, by = "id"),
                     before[c("id", "prob_all")], by = "id"), peer, by = "id")
  cat("\n== The default now (one call per data set; every sum exact here) ==\n")
  cat(sprintf("scored: %s\n", paste(names(table(now$methods)), table(now$methods),
                                     sep = " x ", collapse = "; ")))
  cat("AUC per cell: now / before (the default measured before, searched) / energy;\n")
  cat("fell: now below before by more than 0.02; below_energy: now below the energy test\n\n")
  tab <- do.call(rbind, lapply(cell_pairs(res), function(cell) {
    s <- cell$alt
    z <- cell$null
    data.frame(alternative = cell$alternative, n = cell$n, d = cell$d,
               now = auc(s$prob_null, z$prob_null), before = auc(s$prob_all, z$prob_all),
               energy = auc(s$energy_std, z$energy_std),
               axes = auc(s$prob_axes, z$prob_axes), components = auc(s$prob_comp, z$prob_comp),
               variables = auc(s$prob_var, z$prob_var))
  }))
  tab$change <- tab$now - tab$before
  tab$fell <- ifelse(tab$change < -0.02, "fell", "")
  tab$below_energy <- ifelse(tab$now < tab$energy, "below", "")
  print(format(tab, digits = 2), row.names = FALSE)
  cat("\nMean AUC per alternative (now's analyses: axes, components, variables):\n")
  print(format(aggregate(cbind(now, before, energy, axes, components, variables) ~ alternative,
                         tab, mean), digits = 3), row.names = FALSE)
  cat(sprintf("\nCells where now is below before: %d of %d (by more than 0.02: %d; by more than 0.05: %d)\n",
              sum(tab$change < 0), nrow(tab), sum(tab$change < -0.02), sum(tab$change < -0.05)))
  cat(sprintf("Cells where now is below the energy test: %d of %d (before: %d)\n",
              sum(tab$now < tab$energy), nrow(tab), sum(tab$before < tab$energy)))
  cat("\nFor the README: AUC now / before / energy, bold where now is below before\n")
  cells <- unique(tab[, c("n", "d")])
  cells <- cells[order(cells$n, cells$d), ]
  cat("| n (smaller sample) | d |", paste(names(null_of), collapse = " | "), "|\n")
  cat("|---|---|", paste(rep("---", length(null_of)), collapse = "|"), "|\n")
  for (i in seq_len(nrow(cells))) {
    entries <- vapply(names(null_of), function(a) {
      r <- tab[tab$alternative == a & tab$n == cells$n[i] & tab$d == cells$d[i], ]
      if (nrow(r) == 0L) return("")
      text <- sprintf("%.2f / %.2f / %.2f", r$now, r$before, r$energy)
      if (r$now < r$before) paste0("**", text, "**") else text
    }, character(1))
    cat("|", cells$n[i], "|", cells$d[i], "|", paste(entries, collapse = " | "), "|\n")
  }

  cat("\nNull sets now: share with P(null) < 0.5 and < 0.05, the most below 0.5 in one cell\n")
  z <- res[res$scenario %in% c("null", "null_corr", "null4", "null10"), ]
  nulls <- do.call(rbind, lapply(split(z, z$scenario), function(s) data.frame(
    scenario = s$scenario[1], sets = nrow(s), now_lt_0.5 = sum(s$prob_null < 0.5),
    now_lt_0.05 = sum(s$prob_null < 0.05), before_lt_0.5 = sum(s$prob_all < 0.5),
    min_now = min(s$prob_null), max_log_bf = max(s$log_bf),
    most_in_a_cell = max(tapply(s$prob_null < 0.5, list(s$n, s$d), sum), na.rm = TRUE),
    energy_lt_0.05 = sum(s$energy_std < 0.05))))
  print(format(nulls, digits = 3), row.names = FALSE)
  cat(sprintf("All %d simulated null sets: P(null) < 0.5 in %d (%.1f%%), < 0.05 in %d; before %d\n",
              nrow(z), sum(z$prob_null < 0.5), 100 * mean(z$prob_null < 0.5),
              sum(z$prob_null < 0.05), sum(z$prob_all < 0.5)))
  real <- merge(merge(merge(real_design(), now, by = "id"), before[c("id", "prob_all")],
                      by = "id"), peer, by = "id")
  rt <- do.call(rbind, lapply(split(real, real$set), function(s) data.frame(
    set = s$set[1], rows = nrow(real_sets()[[s$set[1]]]), d = ncol(real_sets()[[s$set[1]]]),
    min_now = min(s$prob_null), now_lt_0.5 = sum(s$prob_null < 0.5),
    min_before = min(s$prob_all), before_lt_0.5 = sum(s$prob_all < 0.5),
    max_log_bf = max(s$log_bf), reported_alone = sum(s$reported == "variables"))))
  cat("\nRandom halves of real data sets now (10 per data set):\n")
  print(format(rt, digits = 3), row.names = FALSE)
  cat(sprintf("All %d halves: P(null) < 0.5 in %d, < 0.05 in %d (before: %d and %d)\n",
              nrow(real), sum(real$prob_null < 0.5), sum(real$prob_null < 0.05),
              sum(real$prob_all < 0.5), sum(real$prob_all < 0.05)))
  cat(sprintf("\nThe default call (permutations = 0): %.2f s per data set on average, %.2f s at most\n",
              mean(now$seconds), max(now$seconds)))
}

# The default with the shift in location (part default: one call per data
# set) beside the default before it (the same fits' three trees combined
# at equal weights, as that build combined them; checked against that
# build by part before) and the energy test: AUC per cell and per
# alternative, the targets, the null sets at both odds, the random halves;
# then other weights and other location models, from the same trees and
# part location, for comparison only (the default's weights follow from
# its principle, not from these); and the checks of the combinations.
report_location <- function(sim, peer) {
  fits <- default_results()
  loc_path <- out_file("location")
  if (is.null(fits) || !file.exists(loc_path) || !"lbf_loc" %in% names(fits)) {
    return(invisible())
  }
  real <- real_design()
  real$d <- vapply(real$set, function(s) ncol(real_sets()[[s]]), numeric(1))
  design <- rbind(sim[c("id", "d")], real[c("id", "d")])
  res <- merge(design, fits, by = "id")
  variants_of <- readRDS(loc_path)
  names(variants_of)[names(variants_of) == "lbf_loc"] <- "lbf_loc_part"
  res <- merge(res, variants_of, by = "id")
  before <- with_location(res, weight = 0)
  names(before) <- c("id", "log_bf_before", "prior_before", "prob_before")
  res <- merge(res, before, by = "id")
  cat("\n== The default with the shift in location (part default) against the default before it ==\n")
  cat("now: one call per data set, the three trees 1/6 each and the shift 1/2; before: the same\n")
  cat("fits' three trees at equal weights; the prior null is the trees' in both\n")
  cat("AUC per cell: now / before / energy / the shift alone\n\n")
  simres <- merge(merge(sim, res[setdiff(names(res), "d")], by = "id"), peer, by = "id")
  tab <- do.call(rbind, lapply(cell_pairs(simres), function(cell) {
    s <- cell$alt
    z <- cell$null
    data.frame(alternative = cell$alternative, n = cell$n, d = cell$d,
               now = auc(s$prob_null, z$prob_null), before = auc(s$prob_before, z$prob_before),
               energy = auc(s$energy_std, z$energy_std), shift_alone = auc(-s$lbf_loc, -z$lbf_loc))
  }))
  tab$change <- tab$now - tab$before
  print(format(tab, digits = 2), row.names = FALSE)
  means <- aggregate(cbind(now, before, energy, shift_alone) ~ alternative, tab, mean)
  means$now_minus_energy <- means$now - means$energy
  means$now_minus_before <- means$now - means$before
  cat("\nMean AUC per alternative:\n")
  print(format(means, digits = 3), row.names = FALSE)
  shifts <- c("shift", "diagonal", "unbal4", "unbal10")
  m <- setNames(means$now_minus_energy, means$alternative)
  f <- setNames(means$now_minus_before, means$alternative)
  cat("\nTarget 1 (shifts: now >= energy):", paste(sprintf("%s %+.3f %s", shifts, m[shifts],
      ifelse(m[shifts] >= 0, "met", "NOT met")), collapse = "; "), "\n")
  others <- setdiff(names(m), shifts)
  cat("Target 2 (others: now >= energy + 0.05, fall <= 0.05):",
      paste(sprintf("%s %+.3f / %+.3f %s", others, m[others], f[others],
                    ifelse(m[others] >= 0.05 & f[others] >= -0.05, "met", "NOT met")),
            collapse = "; "), "\n")

  z <- simres[simres$scenario %in% c("null", "null_corr", "null4", "null10"), ]
  cat(sprintf(paste("\nSimulated null sets (%d): under the tree prior's odds P(null) < 0.5 in %d (%.1f%%),",
                    "< 0.05 in %d, smallest %.3f; before %d (%.1f%%), < 0.05 in %d, smallest %.3f\n"),
              nrow(z), sum(z$prob_null < 0.5), 100 * mean(z$prob_null < 0.5), sum(z$prob_null < 0.05),
              min(z$prob_null), sum(z$prob_before < 0.5), 100 * mean(z$prob_before < 0.5),
              sum(z$prob_before < 0.05), min(z$prob_before)))
  cat(sprintf("  at even odds (log BF > 0, the factor favours a difference): %d (%.1f%%); before %d (%.1f%%)\n",
              sum(z$log_bf > 0), 100 * mean(z$log_bf > 0), sum(z$log_bf_before > 0),
              100 * mean(z$log_bf_before > 0)))
  cat(sprintf("  the most below 0.5 in one cell: %d (before %d)\n",
              max(tapply(z$prob_null < 0.5, list(z$scenario, z$n, z$d), sum), na.rm = TRUE),
              max(tapply(z$prob_before < 0.5, list(z$scenario, z$n, z$d), sum), na.rm = TRUE)))
  halves <- merge(real, res[setdiff(names(res), "d")], by = "id")
  cat(sprintf(paste("Random halves of real data (%d): P(null) < 0.5 in %d, < 0.05 in %d, smallest %.3f;",
                    "before %d, %d, smallest %.3f; log BF > 0 in %d, before %d\n"),
              nrow(halves), sum(halves$prob_null < 0.5), sum(halves$prob_null < 0.05),
              min(halves$prob_null), sum(halves$prob_before < 0.5), sum(halves$prob_before < 0.05),
              min(halves$prob_before), sum(halves$log_bf > 0), sum(halves$log_bf_before > 0)))
  by_set <- do.call(rbind, lapply(split(halves, halves$set), function(h) data.frame(
    set = h$set[1], min_now = min(h$prob_null), now_lt_0.5 = sum(h$prob_null < 0.5),
    min_before = min(h$prob_before), before_lt_0.5 = sum(h$prob_before < 0.5),
    max_lbf_shift = max(h$lbf_loc))))
  print(format(by_set, digits = 3), row.names = FALSE)

  cat("\nFor comparison only: mean AUC under other prior weights of the shift (the trees share the\n")
  cat("rest), and other location models at weight 1/2; nulls: simulated null sets with P(null) < 0.5\n")
  variants <- list(
    "no shift (before)" = list(loc = "lbf_loc", weight = 0),
    "weight 1/4" = list(loc = "lbf_loc", weight = 1 / 4),
    "weight 1/2 (the default)" = list(loc = "lbf_loc", weight = NULL),
    "weight 3/4" = list(loc = "lbf_loc", weight = 3 / 4),
    "weight 9/10" = list(loc = "lbf_loc", weight = 9 / 10),
    "each variable alone only, 1/2" = list(loc = "lbf_loc_each", weight = 1 / 2),
    "joint only, 1/2" = list(loc = "lbf_loc_joint", weight = 1 / 2))
  vt <- do.call(rbind, lapply(names(variants), function(v) {
    r <- merge(sim, with_location(res, variants[[v]]$loc, variants[[v]]$weight), by = "id")
    a <- vapply(names(null_of), function(alt) {
      mean(vapply(cell_pairs(r, alt), function(cell) auc(cell$alt$prob_now, cell$null$prob_now),
                  numeric(1)))
    }, numeric(1))
    zz <- r[r$scenario %in% c("null", "null_corr", "null4", "null10"), ]
    data.frame(variant = v, t(a), nulls_lt_0.5 = sum(zz$prob_now < 0.5))
  }))
  print(format(vt, digits = 3), row.names = FALSE)
  cat("energy:", paste(sprintf("%s %.3f", means$alternative, means$energy), collapse = "; "), "\n")

  again <- with_location(res)
  cat(sprintf(paste("\nChecks: the trees of part default and part location combined as a fit combines",
                    "them give its log BF within %.2g and P(null) within %.2g; part location's shift",
                    "is the fit's within %.2g\n"),
              max(abs(again$log_bf_now - res$log_bf)), max(abs(again$prob_now - res$prob_null)),
              max(abs(res$lbf_loc_part - res$lbf_loc))))
  cat(sprintf("  the fits report the cells of: %s (the shift never)\n",
              paste(names(table(res$reported)), table(res$reported), sep = " ", collapse = ", ")))
  before_path <- out_file("before")
  if (file.exists(before_path)) {
    b <- merge(readRDS(before_path), res[c("id", "log_bf_before", "prob_before")], by = "id")
    cat(sprintf(paste("  the build before (part before, %d data sets): its log BF against the trees",
                      "combined at equal weights within %.2g, its P(null) within %.2g\n"),
                nrow(b), max(abs(b$log_bf - b$log_bf_before)), max(abs(b$prob_null - b$prob_before))))
  }
}

source(file.path("bench", "measures.R"))  # run from the repository root

# Per alternative and cell (n, d) of the results `res`: the alternative's
# rows (`alt`) and the null rows of the same cell (`null`).
cell_pairs <- function(res, alternatives = names(null_of)) {
  out <- list()
  for (a in alternatives) {
    keys <- unique(res[res$scenario == a, c("n", "d")])
    for (i in seq_len(nrow(keys))) {
      cell <- res$n == keys$n[i] & res$d == keys$d[i]
      out[[length(out) + 1L]] <- list(alternative = a, n = keys$n[i], d = keys$d[i],
                                      alt = res[cell & res$scenario == a, ],
                                      null = res[cell & res$scenario == null_of[[a]], ])
    }
  }
  out
}

part_report <- function() {
  sim <- sim_design()
  fit <- variables_results(fit_results())
  peer <- readRDS(out_file("peer"))
  res <- merge(merge(sim, fit, by = "id"), peer, by = "id")
  cat("AUC of P(null) (energy: of its p-value) against the null sets of the same n and d\n")
  cat("(20 data sets per cell: each AUC carries about +-0.05 of Monte Carlo error)\n")
  cat("axes: one tree on the variables; components: one on the component scores; both:\n")
  cat("the two combined; variables: each variable alone; all: the three combined (the default)\n\n")
  rows <- lapply(cell_pairs(res), function(cell) {
    s <- cell$alt
    z <- cell$null
    data.frame(
      alternative = cell$alternative, n = cell$n, d = cell$d,
      axes = auc(s$prob_axes, z$prob_axes), components = auc(s$prob_comp, z$prob_comp),
      both = auc(s$prob_null, z$prob_null), variables = auc(s$prob_var, z$prob_var),
      all = auc(s$prob_all, z$prob_all), energy = auc(s$energy_std, z$energy_std),
      v1_known = auc(s$prob_v1, z$prob_v1))
  })
  tab <- do.call(rbind, rows)
  tab$all_minus_energy <- tab$all - tab$energy
  print(format(tab, digits = 2), row.names = FALSE)
  cat("\nFor the README: AUC with the default (all) / energy, bold where lower\n")
  cells <- unique(tab[, c("n", "d")])
  cells <- cells[order(cells$n, cells$d), ]
  cat("| n (smaller sample) | d |", paste(names(null_of), collapse = " | "), "|\n")
  cat("|---|---|", paste(rep("---", length(null_of)), collapse = "|"), "|\n")
  for (i in seq_len(nrow(cells))) {
    entries <- vapply(names(null_of), function(a) {
      r <- tab[tab$alternative == a & tab$n == cells$n[i] & tab$d == cells$d[i], ]
      if (nrow(r) == 0L) return("")
      text <- sprintf("%.2f / %.2f", r$all, r$energy)
      if (r$all < r$energy) paste0("**", text, "**") else text
    }, character(1))
    cat("|", cells$n[i], "|", cells$d[i], "|", paste(entries, collapse = " | "), "|\n")
  }
  cat("\nMean AUC per alternative:\n")
  print(format(aggregate(cbind(axes, components, both, variables, all, energy, v1_known) ~
                           alternative, tab, mean), digits = 3), row.names = FALSE)
  cat("(v1_known: variable 1 alone, told where the shift, the scale change or\n")
  cat(" the unbalanced shift lies; not a method, a bound on what not knowing costs)\n")

  cat("\nNull sets: share with P(null) < 0.5 and < 0.05 (simulated)\n")
  z <- res[res$scenario %in% c("null", "null_corr", "null4", "null10"), ]
  nulls <- do.call(rbind, lapply(split(z, z$scenario), function(s) data.frame(
    scenario = s$scenario[1], sets = nrow(s),
    all_lt_0.5 = mean(s$prob_all < 0.5), all_lt_0.05 = mean(s$prob_all < 0.05),
    both_lt_0.5 = mean(s$prob_null < 0.5), axes_lt_0.5 = mean(s$prob_axes < 0.5),
    comp_lt_0.5 = mean(s$prob_comp < 0.5), var_lt_0.5 = mean(s$prob_var < 0.5),
    min_all = min(s$prob_all),
    most_in_a_cell = max(tapply(s$prob_all < 0.5, list(s$n, s$d), sum), na.rm = TRUE),
    energy_lt_0.05 = mean(s$energy_std < 0.05))))
  print(format(nulls, digits = 3), row.names = FALSE)

  real <- merge(merge(real_design(), fit, by = "id"), peer, by = "id")
  cat("\nRandom halves of real data sets (10 per data set): smallest P(null), count below 0.5\n")
  rt <- do.call(rbind, lapply(split(real, real$set), function(s) data.frame(
    set = s$set[1], rows = nrow(real_sets()[[s$set[1]]]), d = ncol(real_sets()[[s$set[1]]]),
    min_all = min(s$prob_all), all_lt_0.5 = sum(s$prob_all < 0.5),
    min_both = min(s$prob_null), min_axes = min(s$prob_axes), min_comp = min(s$prob_comp),
    min_var = min(s$prob_var),
    energy_std_lt_0.05 = sum(s$energy_std < 0.05), energy_raw_lt_0.05 = sum(s$energy_raw < 0.05))))
  print(format(rt, digits = 3), row.names = FALSE)
  cat(sprintf("All %d halves: P(null) < 0.5 in %d, < 0.05 in %d (default); %d and %d with both\n",
              nrow(real), sum(real$prob_all < 0.5), sum(real$prob_all < 0.05),
              sum(real$prob_null < 0.5), sum(real$prob_null < 0.05)))

  report_settings(sim, peer)
  report_default(sim, fit, peer)
  report_location(sim, peer)

  cal <- calib_results()
  if (!is.null(cal)) {
    r <- mean(cal$p_value <= 0.05)
    cat(sprintf("\nPermutation p-value of the default (B = 19) at level 0.05 on %d null sets: rejected %d (%.1f%%, standard error %.1f%%)\n",
                nrow(cal), sum(cal$p_value <= 0.05), 100 * r,
                100 * sqrt(0.05 * 0.95 / nrow(cal))))
    kind <- ifelse(grepl("^half_", cal$id), "real halves", sub("_n.*$", "", cal$id))
    by_kind <- tapply(cal$p_value <= 0.05, kind, function(v) sprintf("%d of %d", sum(v), length(v)))
    cat("  by kind:", paste(names(by_kind), by_kind, sep = " ", collapse = "; "), "\n")
    cat(sprintf("  P(p <= 0.10) %.3f, P(p <= 0.25) %.3f, P(p <= 0.5) %.3f\n",
                mean(cal$p_value <= 0.1 + 1e-12), mean(cal$p_value <= 0.25 + 1e-12),
                mean(cal$p_value <= 0.5 + 1e-12)))
  }
  cat(sprintf("\nquorvel(directions = \"both\"): %.2f s per data set on average (two searches)\n",
              mean(fit$seconds)))
  cat(sprintf("energy tests: %.2f s per data set on average\n", mean(peer$seconds)))
}

switch(part,
       peer = part_peer(),
       fit = part_fit(if (length(args) >= 3L) as.integer(args[2:3]) else c(1L, 1L)),
       default = part_default(if (length(args) >= 3L) as.integer(args[2:3]) else c(1L, 1L)),
       variables = part_variables(if (length(args) >= 3L) as.integer(args[2:3]) else c(1L, 1L)),
       calib = part_calib(if (length(args) >= 3L) as.integer(args[2:3]) else c(1L, 1L)),
       location = part_location(),
       before = part_before(args[2]),
       settings = part_settings(if (length(args) >= 3L) as.integer(args[2:3]) else c(1L, 1L)),
       report = part_report(),
       stop("unknown part: ", part))
