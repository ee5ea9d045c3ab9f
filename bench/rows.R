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
# engine's search routines (search_unit() and search_units(), traced: the
# time of every search the call makes); it reads its peak resident memory
# (VmHWM, which includes x and y, made before the call), R's own peak (the
# largest heap of R objects during the call, by gc()) and the engine's peak
# particle payload.
#
# Then, in one child on the largest size and the first bump, the searches
# of a fit on the variables' mapped data: one search of 100 particles, the 4
# searches of 25 that the fit runs (control$searches = 4) in one call of the
# engine, sharing its preparation, and the same 4 as 4 calls in turn, in
# the order 1, 4, 4-in-turn, 4-in-turn, 4, 1, summed per kind: ratios within
# one process.
#
# Then, under Rprof, where the whole "axes" call on the largest size and the
# first bump spends its time: its steps and their costliest parts.
#
# Then the whole "axes" call on the largest size and the first bump under
# earlier builds and this one, alternated (each earlier build, this one,
# this one again, then the earlier ones in reverse), since the same build
# timed against itself in separate processes at 1e7 rows gave ratios from
# 0.77 to 1.37 on this 2-core machine: the call's elapsed time and peak
# resident memory of each run, and the sums' ratio.
#
# The targets checked on the "axes" call: 4 searches of 25 at most 1.3 times
# one of 100; the whole call at 1e7 rows at most 0.6 times that of 7d3d459;
# time per row at 1e7 at most 1.3 times that at 1e6; the peak resident
# memory no more than before. Figures of earlier targets stand beside them:
# whole call at most 2.5 times the engine's search, peak at most 4 GB,
# system time at most a fifth of the elapsed time.
#
# Last, the results of the installed build and of a given library or commit
# (built from git in this run) are compared with identical() on the same
# seeds: the whole fit object and .Random.seed after the call, on continuous
# and on tied data (values rounded to 0.01), on 4e4 rows (the default
# directions, 9 permutations) and on 1.5e5 rows (large data: the "axes" and
# the default directions, 2 permutations).
#
#   nice -n 10 Rscript bench/rows.R [library or commit] > bench/rows.out
#   QUORVEL_ROWS="2e5 1e6" QUORVEL_BUMP=0.05 Rscript bench/rows.R   # other sizes, bumps
#   QUORVEL_ROWS_SKIP="identical versus" Rscript bench/rows.R   # parts left out, of
#       "timings", "searches", "profile", "versus" and "identical"
#   QUORVEL_ROWS_BEFORE="7d3d459=/work/lib-base 74751c8"   # the earlier builds: commits,
#       libraries, or a name and its library
#
# The installed quorvel (set R_LIBS) is the version measured; the results
# are compared with 74751c8 unless another library or commit is given, and
# the whole call is timed against 7d3d459 and 74751c8 unless
# QUORVEL_ROWS_BEFORE names others (the first is the one of the target).

sizes <- as.numeric(strsplit(Sys.getenv("QUORVEL_ROWS", "1e6 1e7"), " +")[[1]])
bumps <- as.numeric(strsplit(Sys.getenv("QUORVEL_BUMP", "0.05 0.005"), " +")[[1]])
skip <- strsplit(Sys.getenv("QUORVEL_ROWS_SKIP"), " +")[[1]]
before <- strsplit(Sys.getenv("QUORVEL_ROWS_BEFORE", "7d3d459 74751c8"), " +")[[1]]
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

# One timed call; prints a single "key=value" line. `lib`: the library of
# the build, or "" for the installed one.
child_time <- function(rows, bump_share, directions, lib = "") {
  suppressPackageStartupMessages(library(quorvel, lib.loc = if (nzchar(lib)) lib))
  # The engine's search routines of the build (search_units() from the
  # shared searches on; the two never call each other).
  for (routine in intersect(c("search_unit", "search_units"), ls(asNamespace("quorvel")))) {
    suppressMessages(trace(routine, where = asNamespace("quorvel"), print = FALSE,
                           tracer = quote(.started <- proc.time()),
                           exit = quote(engine_spent(proc.time() - .started))))
  }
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
  searches <- lapply(fit$analyses, function(a) if (is.null(a$engine)) a$search else a$engine)
  payload <- max(vapply(searches, `[[`, 0, "peak_particle_payload_bytes")) / 1024^3
  cat(sprintf(paste("elapsed=%.3f user=%.3f system=%.3f engine_elapsed=%.3f engine_user=%.3f",
                    "engine_system=%.3f hwm=%.3f start=%.3f heap=%.3f payload=%.3f",
                    "prob_null=%.6g analyses=%d\n"),
              t[["elapsed"]], t[["user.self"]], t[["sys.self"]], engine$spent[["elapsed"]],
              engine$spent[["user"]], engine$spent[["system"]], hwm, start_gb, heap_gb, payload,
              fit$prob_null, length(searches)))
}

# The searches of a fit on the variables of one data set: one of 100
# particles, 4 of 25 in one call and 4 of 25 in turn, each with every
# particle's tree kept as the fit keeps them, alternated; prints their
# summed elapsed times and whether the 4 in one call gave the results of
# the 4 in turn.
child_searches <- function(rows, bump_share) {
  suppressPackageStartupMessages(library(quorvel))
  ns <- asNamespace("quorvel")
  set.seed(1)
  s <- make_samples(rows, bump_share)
  data <- rbind(s$x, s$y)
  group <- rep(0:1, c(nrow(s$x), nrow(s$y)))
  rm(s)
  unit <- ns$map_pooled(data, group)$positions
  rm(data)
  invisible(gc())
  prior <- ns$search_prior(qv_prior(), nrow(unit), ncol(unit))
  control <- qv_control()
  k <- control$searches
  one <- ns$keep_trees(control)
  part <- ns$keep_trees(utils::modifyList(control, list(particles = control$particles %/% k)))
  runs <- list(
    one = function() ns$search_unit(unit, group, prior, one),
    shared = function() ns$search_units(unit, group, prior, part, k),
    in_turn = function() lapply(seq_len(k), function(i) ns$search_unit(unit, group, prior, part))
  )
  spent <- c(one = 0, shared = 0, in_turn = 0)
  got <- list()
  for (kind in c("one", "shared", "in_turn", "in_turn", "shared", "one")) {
    set.seed(2)
    t <- system.time(got[[kind]] <- runs[[kind]]())
    spent[[kind]] <- spent[[kind]] + t[["elapsed"]]
  }
  cat(sprintf("one=%.3f shared=%.3f in_turn=%.3f same=%d particles=%d searches=%d\n",
              spent[["one"]], spent[["shared"]], spent[["in_turn"]],
              as.integer(identical(got$shared, got$in_turn)), control$particles, k))
}

# Where the whole "axes" call spends its time, by Rprof: the total time of
# the call's steps and of the functions inside them that take most, printed
# as "name=seconds" pairs.
profiled_steps <- c("quorvel", "two_samples", "map_pooled", "order", "row_keys", "tied_positions",
                    "search_units", "search_unit", "variables_table", "exact_unit",
                    "interval_counts", "report_spaces", "pooled_mapping", "gc")
child_profile <- function(rows, bump_share) {
  suppressPackageStartupMessages(library(quorvel))
  set.seed(1)
  s <- make_samples(rows, bump_share)
  x <- s$x
  y <- s$y
  rm(s)
  invisible(gc())
  file <- tempfile(fileext = ".prof")
  set.seed(2)
  utils::Rprof(file, interval = 0.02)
  fit <- quorvel(x, y, permutations = 0, directions = "axes")
  utils::Rprof(NULL)
  total <- utils::summaryRprof(file)$by.total
  spent <- vapply(profiled_steps, function(f) {
    at <- match(paste0("\"", f, "\""), rownames(total))
    if (is.na(at)) 0 else total$total.time[at]
  }, 0)
  cat(paste0(paste0(names(spent), "=", sprintf("%.2f", spent), collapse = " "), "\n"))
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

# The libraries of builds named by a library or a commit, each commit built
# from git once per run, under `work`.
builds <- new.env()
library_of <- function(name, root, work) {
  if (dir.exists(file.path(name, "quorvel"))) return(normalizePath(name))
  if (is.null(builds[[name]])) builds[[name]] <- build(root, name, file.path(work, name))
  builds[[name]]
}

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

searches <- function() {
  rows <- max(sizes)
  bump <- bumps[1]
  x <- run_child(c("searches", format(rows, scientific = FALSE), format(bump)))
  cat(sprintf(paste0("\nThe fit's searches on the variables' mapped data, %.0e rows, %.1f%% bump, in one",
                     " process (each kind run twice, alternated; elapsed s summed):\n"), rows,
              100 * bump))
  cat(sprintf("  one search of %d particles               %7.2f\n", x[["particles"]], x[["one"]]))
  cat(sprintf("  %d searches of %d in one call (shared)     %7.2f  (%.2f times one search; <= 1.3: %s)\n",
              x[["searches"]], x[["particles"]] %/% x[["searches"]], x[["shared"]],
              x[["shared"]] / x[["one"]], x[["shared"]] / x[["one"]] <= 1.3))
  cat(sprintf("  the same %d searches as %d calls in turn    %7.2f  (%.2f times one search)\n",
              x[["searches"]], x[["searches"]], x[["in_turn"]], x[["in_turn"]] / x[["one"]]))
  cat(sprintf("  the shared searches' results identical() to those in turn: %s\n",
              x[["same"]] == 1))
}

profile <- function() {
  rows <- max(sizes)
  bump <- bumps[1]
  x <- run_child(c("profile", format(rows, scientific = FALSE), format(bump)))
  notes <- c(quorvel = "the whole call", two_samples = "the samples pooled",
             map_pooled = "mappings to the unit cube (the table's too)",
             order = "  the order of each column", row_keys = "  the rows' keys for ties",
             tied_positions = "  finding the ties",
             search_units = "the engine's searches, in one call",
             search_unit = "the engine's searches, each in its own call",
             variables_table = "the table of variables (a tenth of the rows)",
             exact_unit = "  exact sums (each variable alone, anywhere)",
             interval_counts = "  the table's intervals counted on every row",
             report_spaces = "the report of the cells",
             pooled_mapping = "  the mapping's sorted values",
             gc = "garbage collections, within the steps above")
  cat(sprintf("\nWhere the \"axes\" call spends its time, %.0e rows, %.1f%% bump (Rprof, one call; total s,\n share of the call):\n",
              rows, 100 * bump))
  for (f in names(notes)) {
    if (x[[f]] > 0) {
      cat(sprintf("  %-46s %-18s %6.2f %5.1f%%\n", notes[[f]], paste0(f, "()"), x[[f]],
                  100 * x[[f]] / x[["quorvel"]]))
    }
  }
}

versus <- function(root, new_lib, work) {
  rows <- max(sizes)
  bump <- bumps[1]
  # "name=library" names a library; otherwise the library or commit names itself.
  named <- grepl("=", before)
  labels <- ifelse(named, sub("=.*", "", before), basename(before))
  places <- ifelse(named, sub("^[^=]*=", "", before), before)
  libs <- c(stats::setNames(vapply(places, library_of, "", root = root, work = work), labels),
            this = new_lib)
  # This build on the smallest size first and last, for its time per row.
  small <- min(sizes)
  order <- c(names(libs), rev(names(libs)))
  plan <- data.frame(build = c(if (small < rows) "this", order, if (small < rows) "this"),
                     rows = c(if (small < rows) small, rep(rows, length(order)),
                              if (small < rows) small), stringsAsFactors = FALSE)
  cat(sprintf(paste0("\nThe whole \"axes\" call, %.0e rows, %.1f%% bump, under earlier builds and this",
                     " one, alternated, with this one at %.0e rows first and last (load average at",
                     " start %s):\n"), rows, 100 * bump, small,
              strsplit(readLines("/proc/loadavg")[1], " ")[[1]][1]))
  cat(sprintf("  %-12s %6s %8s %8s %8s %8s %8s\n", "build", "rows", "call s", "user s", "sys s",
              "engine s", "peak GB"))
  runs <- list()
  for (i in seq_len(nrow(plan))) {
    name <- plan$build[i]
    x <- run_child(c("time", format(plan$rows[i], scientific = FALSE), format(bump), "axes",
                     shQuote(libs[[name]])))
    runs[[i]] <- c(rows = plan$rows[i], x)
    cat(sprintf("  %-12s %6.0e %8.2f %8.2f %8.2f %8.2f %8.2f\n", name, plan$rows[i],
                x[["elapsed"]], x[["user"]], x[["system"]], x[["engine_elapsed"]], x[["hwm"]]))
  }
  of <- function(name, size, what) {
    vapply(runs[plan$build == name & plan$rows == size], function(r) r[[what]], 0)
  }
  total <- function(name, what) sum(of(name, rows, what))
  for (name in labels) {
    ratio <- total("this", "elapsed") / total(name, "elapsed")
    cpu <- (total("this", "user") + total("this", "system")) /
      (total(name, "user") + total(name, "system"))
    target <- if (name == labels[1]) sprintf(" (<= 0.6: %s)", ratio <= 0.6) else ""
    cat(sprintf("  this build against %s: call %.2f times%s, cpu %.2f times; peak %.2f GB against %.2f GB\n",
                name, ratio, target, cpu, max(of("this", rows, "hwm")), max(of(name, rows, "hwm"))))
  }
  if (small < rows) {
    per_row <- (mean(of("this", rows, "elapsed")) / rows) /
      (mean(of("this", small, "elapsed")) / small)
    cat(sprintf("  this build's time per row at %.0e against %.0e (means of its runs above): %.2f (<= 1.3: %s)\n",
                rows, small, per_row, per_row <= 1.3))
  }
}

identical_fits <- function(against, root, new_lib, work) {
  old_lib <- library_of(against, root, work)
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
  against <- if (length(args) >= 1) args[1] else "74751c8"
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
  work <- tempfile("quorvel-rows")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  if (!"timings" %in% skip) timings()
  if (!"searches" %in% skip) searches()
  if (!"profile" %in% skip) profile()
  if (!"versus" %in% skip) versus(root, new_lib, work)
  if (!"identical" %in% skip) identical_fits(against, root, new_lib, work)
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  if (args[2] == "time") {
    child_time(as.numeric(args[3]), as.numeric(args[4]), args[5],
               if (length(args) >= 6) args[6] else "")
  } else if (args[2] == "searches") {
    child_searches(as.numeric(args[3]), as.numeric(args[4]))
  } else if (args[2] == "profile") {
    child_profile(as.numeric(args[3]), as.numeric(args[4]))
  } else {
    child_fits(args[3], args[4])
  }
} else {
  main(args)
}
