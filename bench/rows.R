# The whole quorvel(x, y) call on large data against the engine's search in
# the same run, at 1e6 and 1e7 rows in all (5e5 and 5e6 per sample), d = 8.
# Data: every value uniform on [0, 1], except a bump in sample 2: a share of
# its rows (5%, then 0.5%) uniform on [0.5, 0.8] in variables 1 and 2.
# Uniform values carry 32 bits, so at these sizes every variable has a few
# thousand tied pairs, which the mapping interleaves.
#
# Each call runs in a fresh Rscript child, one at a time: with
# `directions = "axes"` and with the default directions. The child times the
# call (elapsed, user and system time) and, inside the same call, the
# engine's search routine (search_unit(), traced: the time of every search
# the call makes); it reads its peak resident memory (VmHWM, which includes
# x and y, made before the call), R's own peak (the largest heap of R
# objects during the call, by gc()) and the engine's peak particle payload.
#
# The targets checked on the "axes" call: whole call at 1e7 rows at most 2.5
# times the engine's search; time per row at 1e7 at most 1.3 times that at
# 1e6; peak resident memory at 1e7 at most 4 GB; system time at most a fifth
# of the elapsed time.
#
# Then the results of the installed build and of a given library or commit
# (built from git in this run) are compared with identical() on the same
# seeds: the whole fit object and .Random.seed after the call, on continuous
# and on tied data (values rounded to 0.01), on 4e4 rows (the default
# directions, 9 permutations) and on 1.5e5 rows (large data: the "axes" and
# the default directions, 2 permutations).
#
#   nice -n 10 Rscript bench/rows.R [library or commit] > bench/rows.out
#   QUORVEL_ROWS="2e5 1e6" QUORVEL_BUMP=0.05 Rscript bench/rows.R   # other sizes, bumps
#   QUORVEL_ROWS_SKIP=identical Rscript bench/rows.R   # timings only (or "timings")
#
# The installed quorvel (set R_LIBS) is the version measured; the results
# are compared with 307efa2 unless another library or commit is given.

sizes <- as.numeric(strsplit(Sys.getenv("QUORVEL_ROWS", "1e6 1e7"), " +")[[1]])
bumps <- as.numeric(strsplit(Sys.getenv("QUORVEL_BUMP", "0.05 0.005"), " +")[[1]])
skip <- Sys.getenv("QUORVEL_ROWS_SKIP")
variables <- 8L
choices <- c("axes", "default")

peak_rss_gb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024^2
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

make_samples <- function(rows, bump_share, tied = FALSE) {
  half <- rows / 2
  x <- matrix(stats::runif(half * variables), ncol = variables)
  y <- matrix(stats::runif(half * variables), ncol = variables)
  k <- seq_len(round(half * bump_share))
  y[k, 1:2] <- stats::runif(2 * length(k), 0.5, 0.8)
  if (tied) {
    x <- round(x, 2)
    y <- round(y, 2)
  }
  list(x = x, y = y)
}

# ---- children ------------------------------------------------------------------

# The time of every call of the engine's search routine, summed.
engine <- new.env()
engine$spent <- c(elapsed = 0, user = 0, system = 0)
engine_spent <- function(t) {
  engine$spent <- engine$spent + c(t[["elapsed"]], t[["user.self"]], t[["sys.self"]])
}

# One timed call; prints a single "key=value" line.
child_time <- function(rows, bump_share, directions) {
  suppressPackageStartupMessages(library(quorvel))
  suppressMessages(trace("search_unit", where = asNamespace("quorvel"), print = FALSE,
                         tracer = quote(.started <- proc.time()),
                         exit = quote(engine_spent(proc.time() - .started))))
  set.seed(1)
  s <- make_samples(rows, bump_share)
  x <- s$x
  y <- s$y
  rm(s)
  invisible(gc(reset = TRUE))
  start_gb <- peak_rss_gb()
  set.seed(2)
  t <- if (directions == "default") {
    system.time(fit <- quorvel(x, y, permutations = 0))
  } else {
    system.time(fit <- quorvel(x, y, permutations = 0, directions = directions))
  }
  hwm <- peak_rss_gb()
  heap_gb <- sum(gc()[, 6L]) / 1024
  searches <- if (is.null(fit$analyses)) list(fit$search) else lapply(fit$analyses, `[[`, "search")
  payload <- max(vapply(searches, `[[`, 0, "peak_particle_payload_bytes")) / 1024^3
  cat(sprintf(paste("elapsed=%.3f user=%.3f system=%.3f engine_elapsed=%.3f engine_user=%.3f",
                    "engine_system=%.3f hwm=%.3f start=%.3f heap=%.3f payload=%.3f",
                    "prob_null=%.6g analyses=%d\n"),
              t[["elapsed"]], t[["user.self"]], t[["sys.self"]], engine$spent[["elapsed"]],
              engine$spent[["user"]], engine$spent[["system"]], hwm, start_gb, heap_gb, payload,
              fit$prob_null, length(searches)))
}

# The fits of one version on continuous and tied data, each with the seed
# after it, saved.
child_fits <- function(lib, out_file) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  cases <- list(
    list(rows = 4e4, directions = NULL, permutations = 9),
    list(rows = 1.5e5, directions = "axes", permutations = 2),
    list(rows = 1.5e5, directions = NULL, permutations = 2)
  )
  fits <- list()
  for (tied in c(FALSE, TRUE)) {
    for (case in cases) {
      name <- sprintf("%s, %g rows, %s directions, %d permutations",
                      if (tied) "tied" else "continuous", case$rows,
                      if (is.null(case$directions)) "default" else case$directions,
                      case$permutations)
      set.seed(5)
      s <- make_samples(case$rows, 0.05, tied)
      set.seed(6)
      fit <- if (is.null(case$directions)) {
        quorvel(s$x, s$y, permutations = case$permutations)
      } else {
        quorvel(s$x, s$y, permutations = case$permutations, directions = case$directions)
      }
      fits[[name]] <- list(fit = fit, seed = .Random.seed)
    }
  }
  saveRDS(fits, out_file, compress = FALSE)
  cat("done=1\n")
}

# ---- parent --------------------------------------------------------------------

# build(), short_hash() and run_child_script().
source(file.path(dirname(script_path()), "versions.R"))

run_child <- function(args) run_child_script(script_path(), args)

timings <- function() {
  cat(sprintf("%6s %6s %8s %8s %8s %8s %6s %8s %8s %6s %6s %7s %7s %7s %7s %7s %9s\n", "bump",
              "rows", "dirs", "call s", "user s", "sys s", "sys/el", "engine s", "eng cpu",
              "ratio", "cpu r", "us/row", "R us/row", "peak GB", "R GB", "eng GB", "P(null)"))
  out <- list()
  for (bump in bumps) {
    for (directions in choices) {
      for (rows in sizes) {
        x <- run_child(c("time", format(rows, scientific = FALSE), format(bump), directions))
        out[[length(out) + 1L]] <- c(bump = bump, rows = rows,
                                     axes = directions == "axes", x)
        cpu <- x[["user"]] + x[["system"]]
        engine_cpu <- x[["engine_user"]] + x[["engine_system"]]
        cat(sprintf("%5.1f%% %6.0e %8s %8.2f %8.2f %8.2f %6.2f %8.2f %8.2f %6.2f %6.2f %7.2f %7.2f %7.2f %7.2f %7.2f %9.3g\n",
                    100 * bump, rows, directions, x[["elapsed"]], x[["user"]], x[["system"]],
                    x[["system"]] / x[["elapsed"]], x[["engine_elapsed"]], engine_cpu,
                    x[["elapsed"]] / x[["engine_elapsed"]], cpu / engine_cpu,
                    1e6 * x[["elapsed"]] / rows,
                    1e6 * (x[["elapsed"]] - x[["engine_elapsed"]]) / rows, x[["hwm"]],
                    x[["heap"]], x[["payload"]], x[["prob_null"]]))
      }
    }
  }
  cat(paste0("(ratio: whole call over the engine's search in it, elapsed; cpu r: the same in\n",
             " user plus system time; R us/row: the call's elapsed time outside the engine per\n",
             " row; peak GB: the child's VmHWM, with x and y; R GB: R's largest heap of objects\n",
             " during the call, x and y included; eng GB: the engine's peak particle payload)\n"))
  r <- as.data.frame(do.call(rbind, out))
  if (length(sizes) < 2L) return(invisible(r))
  small <- min(sizes)
  big <- max(sizes)
  cat(sprintf("\nTargets at %.0e rows (time per row against %.0e):\n", big, small))
  for (bump in bumps) {
    for (directions in choices) {
      a <- r[r$bump == bump & r$axes == (directions == "axes") & r$rows == big, ]
      b <- r[r$bump == bump & r$axes == (directions == "axes") & r$rows == small, ]
      per_row <- (a$elapsed / big) / (b$elapsed / small)
      cpu <- function(z) z$user + z$system
      cat(sprintf(paste("  %4.1f%% bump, %-7s call/engine %.2f (<= 2.5: %s; cpu %.2f); per row %.2f",
                        "(<= 1.3: %s; cpu %.2f); peak %.2f GB (<= 4: %s); system/elapsed %.2f",
                        "(<= 0.2: %s)\n"),
                  100 * bump, directions, a$elapsed / a$engine_elapsed,
                  a$elapsed / a$engine_elapsed <= 2.5,
                  cpu(a) / (a$engine_user + a$engine_system), per_row, per_row <= 1.3,
                  (cpu(a) / big) / (cpu(b) / small), a$hwm, a$hwm <= 4, a$system / a$elapsed,
                  a$system / a$elapsed <= 0.2))
    }
  }
  cat("  (the targets are those of the \"axes\" call; the default's figures stand beside them)\n")
  invisible(r)
}

identical_fits <- function(against, root, new_lib) {
  work <- tempfile("quorvel-rows")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  old_lib <- if (dir.exists(file.path(against, "quorvel"))) {
    against
  } else {
    build(root, against, file.path(work, "old"))
  }
  files <- c(old = file.path(work, "old.rds"), new = file.path(work, "new.rds"))
  run_child(c("fits", shQuote(old_lib), shQuote(files[["old"]])))
  run_child(c("fits", shQuote(new_lib), shQuote(files[["new"]])))
  fits <- lapply(files, readRDS)
  cat(sprintf("\nidentical() with %s, same seeds, the whole fit and .Random.seed after it:\n",
              against))
  for (name in names(fits$old)) {
    a <- fits$old[[name]]
    b <- fits$new[[name]]
    differ <- names(a$fit)[!vapply(names(a$fit), function(p) identical(a$fit[[p]], b$fit[[p]]), TRUE)]
    cat(sprintf("  %-54s fit %s, seed %s%s\n", name, identical(a$fit, b$fit),
                identical(a$seed, b$seed),
                if (length(differ)) paste0(" (differ: ", paste(differ, collapse = ", "), ")") else ""))
  }
}

main <- function(args) {
  against <- if (length(args) >= 1) args[1] else "307efa2"
  root <- dirname(dirname(script_path()))
  new_lib <- dirname(find.package("quorvel"))
  head <- system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE)
  cat(sprintf("quorvel(x, y, permutations = 0) at %s rows in all, d = %d; the build installed in %s (worktree at %s), %s\n",
              paste(format(sizes, scientific = TRUE), collapse = " and "), variables, new_lib,
              head, format(Sys.time(), "%Y-%m-%d %H:%M")))
  cat(sprintf("data: uniform on [0, 1]; %s of sample 2 uniform on [0.5, 0.8] in variables 1 and 2; set.seed(2) before the call\n",
              paste0(100 * bumps, "%", collapse = " or ")))
  load <- strsplit(readLines("/proc/loadavg")[1], " ")[[1]][1:3]
  cat(sprintf("machine: %s cores, load average at start %s\n\n", parallel::detectCores(),
              paste(load, collapse = " ")))
  if (skip != "timings") timings()
  if (skip != "identical") identical_fits(against, root, new_lib)
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  if (args[2] == "time") {
    child_time(as.numeric(args[3]), as.numeric(args[4]), args[5])
  } else {
    child_fits(args[3], args[4])
  }
} else {
  main(args)
}
