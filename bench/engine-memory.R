# Time and peak memory of the engine's search alone on large data: one
# qv_search() with the default settings on 1e7 rows (5e6 per sample) in
# d = 8 unit-scale variables, where a share of sample 2 (5%, then 0.5%) is
# moved to a bump N(1, 0.3^2) in variables 1 and 2 before every column is
# rank-mapped to (0, 1), as quorvel() maps it. Each search runs in a fresh
# Rscript child that reads the data from disk, so that its peak resident
# memory (VmHWM) is its own: the figure includes the data matrix R holds
# (640 MB) and the temporaries of qv_search()'s own checks of x, and the
# peak before the search is printed beside it. The same search is then run
# through the raw routine, without those checks, for the engine's own peak.
#
#   nice Rscript bench/engine-memory.R [library] > bench/engine-memory.out
#   QUORVEL_ENGINE_ROWS=1e6 Rscript bench/engine-memory.R   # a quick trial
#   QUORVEL_ENGINE_DATA=/tmp/qv-data Rscript bench/engine-memory.R  # keep the data
#
# `library` is the R library whose quorvel is measured (default: the one
# R_LIBS finds). The data are made once per bump (set.seed(1)); every search
# starts from set.seed(2). Run heavy measurements one at a time.

rows <- as.numeric(Sys.getenv("QUORVEL_ENGINE_ROWS", "1e7"))
variables <- 8L
bumps <- c(0.05, 0.005)

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024
}

# Unit-scale data by column: only one column of normal draws exists at a time.
make_data <- function(file, bump_share) {
  set.seed(1)
  n <- rows / 2
  group <- rep(0:1, each = n)
  bumped <- n + seq_len(round(n * bump_share))
  unit <- matrix(0, rows, variables)
  for (v in seq_len(variables)) {
    z <- stats::rnorm(rows)
    if (v <= 2L) z[bumped] <- stats::rnorm(length(bumped), 1, 0.3)
    unit[, v] <- (rank(z, ties.method = "first") - 0.5) / rows
  }
  saveRDS(list(unit = unit, group = group), file, compress = FALSE)
}

# ---- child ---------------------------------------------------------------------

# One search; prints a single "key=value" line.
child <- function(lib, file, mode) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = if (nzchar(lib)) lib))
  data <- readRDS(file)
  n <- nrow(data$unit)
  prior <- qv_prior()
  control <- qv_control()
  invisible(gc())
  start <- peak_rss_mb()
  set.seed(2)
  timing <- system.time(fit <- if (mode == "search") {
    qv_search(data$unit, data$group, prior, control)
  } else {
    .Call(quorvel:::`_quorvel_qv_smc_cpp`, data$unit, data$group,
          quorvel:::resolve_prior(prior, n), control)
  })
  end <- peak_rss_mb()
  cat(sprintf(paste("elapsed=%.2f user=%.2f system=%.2f hwm_start=%.0f hwm=%.0f",
                    "payload=%.0f proposals=%d steps=%d trees=%d prob_null=%.6g\n"),
              timing[["elapsed"]], timing[["user.self"]], timing[["sys.self"]], start, end,
              fit$peak_particle_payload_bytes / 2^20, fit$proposals, nrow(fit$trace),
              max(c(0L, fit$trace$unique_trees)), fit$prob_null))
}

# ---- parent --------------------------------------------------------------------

main <- function(args) {
  lib <- if (length(args) >= 1) normalizePath(args[1]) else ""
  dir <- Sys.getenv("QUORVEL_ENGINE_DATA", tempfile("quorvel-engine"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  found <- if (nzchar(lib)) lib else dirname(find.package("quorvel"))
  cat(sprintf("engine search on %g rows x %d, qv_prior() and qv_control() defaults; quorvel from %s, %s\n",
              rows, variables, found, format(Sys.time(), "%Y-%m-%d %H:%M")))
  cat(sprintf("machine: %d cores, load average at start %s\n", parallel::detectCores(),
              paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
  cat("hwm: the child's peak resident memory (MB); start: its peak before the search, with the data read\n\n")
  cat(sprintf("%-6s %-9s %8s %7s %7s %8s %8s %9s %7s %6s %6s %10s\n", "bump", "call",
              "elapsed", "user", "system", "start", "hwm", "payload", "props", "steps",
              "trees", "P(null)"))
  for (bump in bumps) {
    file <- file.path(dir, sprintf("unit-%g-%g.rds", rows, bump))
    if (!file.exists(file)) make_data(file, bump)
    for (mode in c("search", "routine")) {
      out <- system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(script_path()), "--child", shQuote(lib), shQuote(file), mode),
                     stdout = TRUE)
      line <- grep("=", out, value = TRUE)
      pairs <- strsplit(strsplit(line[length(line)], " ")[[1]], "=")
      f <- stats::setNames(as.numeric(vapply(pairs, `[`, "", 2)), vapply(pairs, `[`, "", 1))
      cat(sprintf("%-6s %-9s %8.2f %7.2f %7.2f %8.0f %8.0f %9.0f %7.0f %6.0f %6.0f %10.3g\n",
                  sprintf("%g%%", 100 * bump), if (mode == "search") "qv_search" else "routine",
                  f[["elapsed"]], f[["user"]], f[["system"]], f[["hwm_start"]], f[["hwm"]],
                  f[["payload"]], f[["proposals"]], f[["steps"]], f[["trees"]], f[["prob_null"]]))
    }
  }
  cat("\n(payload: the result's peak_particle_payload_bytes in MB; props: proposals; trees: most distinct trees after a step)\n")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  child(args[2], args[3], args[4])
} else {
  main(args)
}
