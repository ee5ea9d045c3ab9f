# Time, result and peak memory of one search at 1e6 rows (5e5 per sample),
# d = 8, default settings: one version of the package against another, both
# built from their commits in this run.
#
#   Rscript bench/speed.R [old-commit] [new-commit] [runs] > bench/speed.out
#   QUORVEL_SPEED_ROWS=2e4 Rscript bench/speed.R     # a quick trial on less data
#
# Defaults: e17a5ae, HEAD and 3 runs per version. Committed states only: the
# sources come from `git archive`. Each run is a fresh Rscript child, so that
# its peak resident memory (VmHWM) is its own; the runs of the two versions
# alternate, so that other load on the machine falls on both alike. Every run
# uses the same data and seed, and the results must be identical(). One
# quorvel() call per version on the same data in data units (the unit-scale
# data are its rank mapping) is timed too, profiled by R to show what share
# the R-level steps take.

rows_per_sample <- as.numeric(Sys.getenv("QUORVEL_SPEED_ROWS", "5e5"))  # per sample
variables <- 8L
shift <- 0.1  # of sample 2 on the first variable, in standard deviations

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- function(key) as.numeric(gsub("[^0-9]", "", grep(key, status, value = TRUE)))
  c(hwm = kb("^VmHWM:"), rss = kb("^VmRSS:")) / 1024
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

# The defaults of e17a5ae, given in full so that both versions run the same
# settings (the defaults have changed since).
former_prior <- list(max_depth = 8, split_grid = 15, min_node = 20, midpoint_spike = FALSE,
                     gamma = 0.1, beta = 2, prune = 0.3, precision = 2, eta = 0.02)

# ---- children ------------------------------------------------------------------

# One search; prints a single "key=value" line.
child_search <- function(lib, data_file, out_file) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  data <- readRDS(data_file)
  invisible(gc())
  start <- peak_rss_mb()
  set.seed(2)
  timing <- system.time(fit <- qv_search(data$unit, data$group, prior = former_prior))
  end <- peak_rss_mb()
  saveRDS(fit, out_file, compress = FALSE)
  cat(sprintf("elapsed=%.3f cpu=%.3f hwm_start=%.1f hwm=%.1f proposals=%d steps=%d\n",
              timing[["elapsed"]], timing[["user.self"]] + timing[["sys.self"]],
              start[["hwm"]], end[["hwm"]], fit$proposals, nrow(fit$trace)))
}

# One quorvel() call, profiled: prints its time and the time spent in the
# R-level steps (by total time, so nested calls count in their callers).
child_quorvel <- function(lib, data_file, out_file) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  data <- readRDS(data_file)
  invisible(gc())
  profile <- tempfile()
  Rprof(profile, interval = 0.02)
  set.seed(3)
  timing <- system.time(fit <- quorvel(data$raw, group = data$group, prior = former_prior))
  Rprof(NULL)
  end <- peak_rss_mb()
  totals <- summaryRprof(profile)$by.total
  step <- function(name) {
    key <- sprintf('"%s"', name)
    if (key %in% rownames(totals)) totals[key, "total.time"] else 0
  }
  fit$call <- NULL
  saveRDS(fit, out_file, compress = FALSE)
  cat(sprintf(paste("elapsed=%.3f cpu=%.3f hwm=%.1f profiled=%.2f qv_mapping=%.2f",
                    "qv_to_unit=%.2f qv_search=%.2f unit_cells=%.2f\n"),
              timing[["elapsed"]], timing[["user.self"]] + timing[["sys.self"]],
              end[["hwm"]], step("quorvel"),
              # Later versions map, search and report through other internals.
              step("qv_mapping") + step("map_pooled"),
              step("qv_to_unit") + step("pooled_mapping"),
              step("qv_search") + step("search_unit"), step("unit_cells")))
}

# ---- parent --------------------------------------------------------------------

# build() and run_child_script().
source(file.path(dirname(script_path()), "versions.R"))

run_child <- function(mode, lib, data_file, out_file) {
  run_child_script(script_path(), c(mode, shQuote(lib), shQuote(data_file), shQuote(out_file)))
}

make_data <- function(dir) {
  set.seed(1)
  n <- rows_per_sample
  raw <- matrix(stats::rnorm(2 * n * variables), ncol = variables)
  group <- rep(0:1, each = n)
  raw[group == 1L, 1] <- raw[group == 1L, 1] + shift
  # The rank mapping of quorvel() for data without ties.
  unit <- apply(raw, 2, function(v) (rank(v, ties.method = "first") - 0.5) / length(v))
  files <- c(unit = file.path(dir, "unit.rds"), raw = file.path(dir, "raw.rds"))
  saveRDS(list(unit = unit, group = group), files[["unit"]], compress = FALSE)
  saveRDS(list(raw = raw, group = group), files[["raw"]], compress = FALSE)
  files
}

main <- function(args) {
  old <- if (length(args) >= 1) args[1] else "e17a5ae"
  new <- if (length(args) >= 2) args[2] else "HEAD"
  runs <- if (length(args) >= 3) as.integer(args[3]) else 3L
  root <- dirname(dirname(script_path()))
  versions <- c(old = short_hash(root, old), new = short_hash(root, new))
  work <- tempfile("quorvel-speed")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)

  cat(sprintf("quorvel search speed: %s (old) against %s (new), %s\n", versions[["old"]],
              versions[["new"]], format(Sys.time(), "%Y-%m-%d %H:%M")))
  cat(sprintf("data: %d x %d, %g rows per sample, normal, sample 2 shifted by %g on variable 1,",
              2L * as.integer(rows_per_sample), variables, rows_per_sample, shift),
      "rank-mapped to the unit scale; the prior defaults of e17a5ae, qv_control() defaults; set.seed(2)\n")
  load <- strsplit(readLines("/proc/loadavg")[1], " ")[[1]][1:3]
  cat(sprintf("machine: %s cores, load average at start %s\n\n", parallel::detectCores(),
              paste(load, collapse = " ")))

  libs <- c(old = build(root, versions[["old"]], file.path(work, "old")),
            new = build(root, versions[["new"]], file.path(work, "new")))
  files <- make_data(work)

  results <- list()
  for (run in seq_len(runs)) {
    order <- if (run %% 2 == 1) c("old", "new") else c("new", "old")
    for (v in order) {
      out <- file.path(work, sprintf("search-%s-%d.rds", v, run))
      r <- run_child("search", libs[[v]], files[["unit"]], out)
      results[[length(results) + 1]] <- data.frame(version = v, run = run, t(r), file = out)
      cat(sprintf("run %d %-3s: %6.2f s elapsed, %6.2f s cpu, peak RSS %6.1f MB (%.1f MB at the start)\n",
                  run, v, r[["elapsed"]], r[["cpu"]], r[["hwm"]], r[["hwm_start"]]))
    }
  }
  results <- do.call(rbind, results)
  fits <- lapply(results$file, readRDS)
  first <- fits[[which(results$version == "old")[1]]]
  same <- vapply(fits, identical, TRUE, first)

  summary_of <- function(v) {
    r <- results[results$version == v, ]
    c(elapsed = stats::median(r$elapsed), cpu = stats::median(r$cpu), hwm = max(r$hwm))
  }
  s <- rbind(old = summary_of("old"), new = summary_of("new"))
  cat("\nqv_search(), median of", runs, "runs per version (peak RSS: largest of the runs):\n")
  cat(sprintf("  %-3s %s: %6.2f s elapsed, %6.2f s cpu, peak RSS %6.1f MB\n", rownames(s),
              versions[rownames(s)], s[, "elapsed"], s[, "cpu"], s[, "hwm"]), sep = "")
  cat(sprintf("  ratio new / old: elapsed %.3f, cpu %.3f, peak RSS %.3f\n",
              s["new", "elapsed"] / s["old", "elapsed"], s["new", "cpu"] / s["old", "cpu"],
              s["new", "hwm"] / s["old", "hwm"]))
  cat(sprintf("  results identical() across all %d runs of both versions: %s\n",
              length(fits), all(same)))
  cat(sprintf("  proposals %d, steps %d, peak_particle_payload_bytes %.0f\n",
              first$proposals, nrow(first$trace), first$peak_particle_payload_bytes))

  cat("\nquorvel() on the same data in data units, one profiled call per version:\n")
  q <- list()
  for (v in c("old", "new")) {
    out <- file.path(work, sprintf("quorvel-%s.rds", v))
    r <- run_child("quorvel", libs[[v]], files[["raw"]], out)
    q[[v]] <- readRDS(out)
    mapping <- r[["qv_mapping"]] + r[["qv_to_unit"]]
    cat(sprintf(paste0("  %-3s %s: %6.2f s elapsed, %6.2f s cpu, peak RSS %6.1f MB; of %.1f s profiled:",
                       " mapping (qv_mapping + qv_to_unit) %.1f s (%.0f%%), qv_search %.1f s (%.0f%%),",
                       " cells in data units %.1f s\n"),
                v, versions[[v]], r[["elapsed"]], r[["cpu"]], r[["hwm"]], r[["profiled"]],
                mapping, 100 * mapping / r[["profiled"]], r[["qv_search"]],
                100 * r[["qv_search"]] / r[["profiled"]], r[["unit_cells"]]))
  }
  # Versions whose mapping draws a different number of random numbers (the
  # tie order stopped drawing any) give their searches other draws.
  cat(sprintf("  quorvel() fits identical() between the versions: %s; same P(null) to 1e-6: %s\n",
              identical(q$old, q$new),
              isTRUE(abs(q$old$prob_null - q$new$prob_null) < 1e-6)))
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  switch(args[2],
         search = child_search(args[3], args[4], args[5]),
         quorvel = child_quorvel(args[3], args[4], args[5]))
} else {
  main(args)
}
