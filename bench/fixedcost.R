# Time of small searches, a permutation test on them and a wide search: one
# version of the package against another, both built from their commits in
# this run, with energy::eqdist.etest(R = 199) timed beside each case.
#
#   Rscript bench/fixedcost.R [old-commit] [new-commit] [runs] [new-args] > bench/fixedcost.out
#
# `new-args` are further arguments of quorvel() for the new version only,
# as R code, for instance 'directions = "axes"' to time the same analysis as
# a version from before the directions existed.
#
# Defaults: 44aceb7, HEAD and 3 runs per version. Committed states only: the
# sources come from `git archive`. Each timing runs in a fresh Rscript child,
# as a user's first call in a session would; the children of the two
# versions alternate, so that other load on the machine falls on both alike.
# Cases (fixed data sets, set.seed(1) before each call):
#   small: quorvel() on 40 + 31 rows in 2 variables, sample 2 shifted by 0.8 SD
#   perm:  quorvel(permutations = 99) on the same
#   wide:  quorvel() on 200 + 200 rows in 1000 variables, 5 shifted by 0.5 SD

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

make_case <- function(case) {
  if (case %in% c("small", "perm")) {
    set.seed(11)
    x <- matrix(stats::rnorm(40 * 2), ncol = 2)
    y <- matrix(stats::rnorm(31 * 2), ncol = 2) + 0.8
  } else {
    set.seed(12)
    x <- matrix(stats::rnorm(200 * 1000), ncol = 1000)
    y <- matrix(stats::rnorm(200 * 1000), ncol = 1000)
    y[, 1:5] <- y[, 1:5] + 0.5
  }
  list(x = x, y = y)
}

# ---- child ---------------------------------------------------------------------

# One timed call in a fresh session; prints "elapsed=..." and saves the result.
child <- function(case, lib, out_file) {
  data <- make_case(case)
  if (lib == "energy") {
    z <- rbind(data$x, data$y)
    set.seed(1)
    timing <- system.time(fit <- energy::eqdist.etest(z, c(nrow(data$x), nrow(data$y)), R = 199))
  } else {
    suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
    permutations <- if (case == "perm") 99L else 0L
    extra <- eval(parse(text = sprintf("list(%s)", Sys.getenv("QUORVEL_FIXEDCOST_ARGS"))))
    # The data stay symbols in the call, as a user would write it.
    call <- as.call(c(quote(quorvel), quote(data$x), quote(data$y),
                      list(permutations = permutations), extra))
    set.seed(1)
    timing <- system.time(fit <- eval(call))
    fit$call <- NULL
    # Older versions repeat fit$permuted$prob_null as fit$permuted_prob_null.
    fit$permuted_prob_null <- NULL
  }
  saveRDS(fit, out_file, compress = FALSE)
  cat(sprintf("elapsed=%.4f cpu=%.4f\n", timing[["elapsed"]],
              timing[["user.self"]] + timing[["sys.self"]]))
}

# ---- parent --------------------------------------------------------------------

# build() and run_child_script().
source(file.path(dirname(script_path()), "versions.R"))

run_child <- function(case, lib, out_file, extra = "") {
  run_child_script(script_path(), c(case, shQuote(lib), shQuote(out_file)),
                   env = sprintf("QUORVEL_FIXEDCOST_ARGS=%s", shQuote(extra)))
}

main <- function(args) {
  old <- if (length(args) >= 1) args[1] else "44aceb7"
  new <- if (length(args) >= 2) args[2] else "HEAD"
  runs <- if (length(args) >= 3) as.integer(args[3]) else 3L
  extra <- c(old = "", new = if (length(args) >= 4) args[4] else "")
  root <- dirname(dirname(script_path()))
  versions <- c(old = short_hash(root, old), new = short_hash(root, new))
  work <- tempfile("quorvel-fixedcost")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)

  cat(sprintf("quorvel fixed cost per search: %s (old) against %s (new), %s\n",
              versions[["old"]], versions[["new"]], format(Sys.time(), "%Y-%m-%d %H:%M")))
  cat("each time: one call in a fresh Rscript child, median of", runs,
      "runs; quorvel() defaults, set.seed(1) before each call\n")
  if (nzchar(extra[["new"]])) cat("new version called with", extra[["new"]], "\n")
  load <- strsplit(readLines("/proc/loadavg")[1], " ")[[1]][1:3]
  cat(sprintf("machine: %s cores, load average at start %s\n\n", parallel::detectCores(),
              paste(load, collapse = " ")))

  libs <- c(old = build(root, versions[["old"]], file.path(work, "old")),
            new = build(root, versions[["new"]], file.path(work, "new")))
  has_energy <- requireNamespace("energy", quietly = TRUE)

  cases <- c(small = "quorvel() on 40 + 31 rows, 2 variables",
             perm = "quorvel(permutations = 99) on the same",
             wide = "quorvel() on 200 + 200 rows, 1000 variables (5 shifted)")
  targets <- c(small = 0.35, perm = 0.35, wide = 0.4)
  for (case in names(cases)) {
    times <- list(old = numeric(0), new = numeric(0))
    cpu <- list(old = numeric(0), new = numeric(0))
    files <- list(old = character(0), new = character(0))
    for (run in seq_len(runs)) {
      order <- if (run %% 2 == 1) c("old", "new") else c("new", "old")
      for (v in order) {
        out <- file.path(work, sprintf("%s-%s-%d.rds", case, v, run))
        t <- run_child(case, libs[[v]], out, extra[[v]])
        times[[v]] <- c(times[[v]], t[["elapsed"]])
        cpu[[v]] <- c(cpu[[v]], t[["cpu"]])
        files[[v]] <- c(files[[v]], out)
      }
    }
    fits <- lapply(c(files$old, files$new), readRDS)
    same <- all(vapply(fits, identical, TRUE, fits[[1]]))
    old_t <- stats::median(times$old)
    new_t <- stats::median(times$new)
    cat(sprintf("%s: %s\n", case, cases[[case]]))
    cat(sprintf("  old %s: %7.3f s (runs %s)\n", versions[["old"]], old_t,
                paste(sprintf("%.3f", times$old), collapse = ", ")))
    cat(sprintf("  new %s: %7.3f s (runs %s)\n", versions[["new"]], new_t,
                paste(sprintf("%.3f", times$new), collapse = ", ")))
    cat(sprintf("  ratio new / old: %.3f (target at most %.2f: %s)\n", new_t / old_t,
                targets[[case]], if (new_t / old_t <= targets[[case]]) "met" else "MISSED"))
    cat(sprintf("  cpu (user + system), median: old %.3f s, new %.3f s, ratio %.3f\n",
                stats::median(cpu$old), stats::median(cpu$new),
                stats::median(cpu$new) / stats::median(cpu$old)))
    cat(sprintf("  results identical() across all %d runs of both versions: %s\n",
                length(fits), same))
    cat(sprintf("  P(null) %.4g%s\n", fits[[1]]$prob_null,
                if (case == "perm") sprintf(", permutation p-value %.4g", fits[[1]]$p_value) else ""))
    if (has_energy) {
      e <- vapply(seq_len(runs), function(run) {
        run_child(case, "energy", file.path(work, sprintf("%s-energy-%d.rds", case, run)))[["elapsed"]]
      }, 0)
      et <- readRDS(file.path(work, sprintf("%s-energy-1.rds", case)))
      cat(sprintf("  energy::eqdist.etest(R = 199) on the same data: %7.3f s (median), p-value %.4g\n",
                  stats::median(e), et$p.value))
    }
    cat("\n")
  }
  if (!has_energy) cat("energy is not installed: its times are left out\n")
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  child(args[2], args[3], args[4])
} else {
  main(args)
}
