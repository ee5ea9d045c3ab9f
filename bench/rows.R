# The whole quorvel(x, y) call against the engine's search in the same run,
# at 1e6 and 1e7 rows in all (5e5 and 5e6 per sample), d = 8, the default
# settings, a local difference in two variables: a share of sample 2 (1%,
# then 0.5%) moved to a bump N(1, 0.3^2) in variables 1 and 2, every other
# value standard normal. The engine's time depends on the data (the weaker
# bump makes it search longer); the R code around it does not.
# Each size runs in a fresh Rscript child, so that its peak resident memory
# (VmHWM) is its own. The engine's time is that of the same searches run
# again through qv_search() on the mapped data of each analysis the call ran
# (two trees and one search per variable alone with the default directions),
# after the call's peak was read; the mapped data of the tree that is not
# reported is made again for it.
#
# Then the results of this version, asked for the one analysis on the
# variables, and of an earlier commit (built from git in this run) are
# compared with identical() on the same seed, on smaller continuous and tied
# data.
#
#   nice -n 10 Rscript bench/rows.R [old-commit] > bench/rows.out
#   QUORVEL_ROWS="2e5 1e6" QUORVEL_BUMP=0.01 Rscript bench/rows.R   # other sizes, bumps
#
# The installed quorvel is the version measured; the old commit defaults to
# 4e5b05c.

sizes <- as.numeric(strsplit(Sys.getenv("QUORVEL_ROWS", "1e6 1e7"), " +")[[1]])
variables <- 8L
bumps <- as.numeric(strsplit(Sys.getenv("QUORVEL_BUMP", "0.01 0.005"), " +")[[1]])

peak_rss_gb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE))) / 1024^2
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

make_samples <- function(n_per_sample, bump_share, tied = FALSE) {
  x <- matrix(stats::rnorm(n_per_sample * variables), ncol = variables)
  y <- matrix(stats::rnorm(n_per_sample * variables), ncol = variables)
  k <- seq_len(round(n_per_sample * bump_share))
  y[k, 1:2] <- stats::rnorm(2 * length(k), 1, 0.3)
  if (tied) {
    x <- round(x, 1)
    y <- round(y, 1)
  }
  list(x = x, y = y)
}

# ---- children ------------------------------------------------------------------

# One timed call; prints a single "key=value" line.
child_time <- function(rows, bump_share) {
  suppressPackageStartupMessages(library(quorvel))
  set.seed(1)
  s <- make_samples(rows / 2, bump_share)
  x <- s$x
  y <- s$y
  rm(s)
  invisible(gc())
  start_gb <- peak_rss_gb()
  set.seed(2)
  t <- system.time(fit <- quorvel(x, y, permutations = 0))
  hwm <- peak_rss_gb()
  held <- sum(vapply(list(x, y, fit$data, fit$unit, fit$mapping$sorted), function(o) {
    as.numeric(utils::object.size(o))
  }, 0)) / 1024^3
  # The engine's time: the same searches again through qv_search(), on the
  # mapped data of each analysis the call ran (two trees and a search on each
  # variable alone with the default directions), after the peak was read. The
  # fit keeps the mapped data of its reported analysis only; the other's is
  # made again here from the pooled data (or its component scores).
  analyses <- if (is.null(fit$analyses)) "axes" else names(fit$analyses)
  unit_of <- function(a) {
    if (is.null(fit$analyses) || a == fit$reported) return(fit$unit)
    space <- rbind(x, y)
    if (a == "components") {
      d <- fit$directions
      space <- sweep(sweep(space, 2L, d$center), 2L, d$scale, "/") %*% d$loadings
    }
    qv_to_unit(qv_mapping(space), space, group = fit$group)
  }
  trees <- intersect(analyses, c("axes", "components"))
  units <- lapply(trees, unit_of)
  # Each variable alone: a search on each column of the mapped variables.
  if ("variables" %in% analyses) {
    axes <- units[[match("axes", trees)]]
    units <- c(units, lapply(seq_len(ncol(axes)), function(j) axes[, j, drop = FALSE]))
  }
  spent <- c(elapsed = 0, cpu = 0)
  set.seed(2)
  for (unit in units) {
    t1 <- system.time(qv_search(unit, fit$group, prior = fit$prior, control = fit$control))
    spent <- spent + c(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]])
  }
  cat(sprintf("elapsed=%.3f cpu=%.3f search_elapsed=%.3f search_cpu=%.3f hwm=%.3f start=%.3f prob_null=%.6g nodes=%d held=%.3f payload=%.3f analyses=%d\n",
              t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], spent[["elapsed"]],
              spent[["cpu"]], hwm, start_gb, fit$prob_null, nrow(fit$cells), held,
              fit$search$peak_particle_payload_bytes / 1024^3, length(analyses)))
}

# The fits of one version on smaller continuous and tied data, saved.
child_fits <- function(lib, out_file) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  fits <- lapply(c(continuous = FALSE, tied = TRUE), function(tied) {
    set.seed(5)
    s <- make_samples(2e4, 0.01, tied)
    # Further arguments for this version (the one analysis on the variables
    # that the old version ran), as R code.
    extra <- eval(parse(text = sprintf("list(%s)", Sys.getenv("QUORVEL_ROWS_ARGS"))))
    call <- as.call(c(quote(quorvel), quote(s$x), quote(s$y), extra))
    set.seed(6)
    fit <- eval(call)
    fit$call <- NULL
    fit
  })
  saveRDS(fits, out_file, compress = FALSE)
  cat("done=1\n")
}

# ---- parent --------------------------------------------------------------------

run_child <- function(args, extra = "") {
  run_child_script(script_path(), args, env = sprintf("QUORVEL_ROWS_ARGS=%s", shQuote(extra)))
}

# build() and run_child_script().
source(file.path(dirname(script_path()), "versions.R"))

main <- function(args) {
  old <- if (length(args) >= 1) args[1] else "4e5b05c"
  root <- dirname(dirname(script_path()))
  head <- system2("git", c("-C", shQuote(root), "rev-parse", "--short", "HEAD"), stdout = TRUE)
  new_lib <- dirname(find.package("quorvel"))
  cat(sprintf("quorvel(x, y) at %s rows in all, d = %d, defaults; installed build of %s (library %s), %s\n",
              paste(format(sizes, scientific = TRUE), collapse = " and "), variables, head,
              new_lib, format(Sys.time(), "%Y-%m-%d %H:%M")))
  cat(sprintf("data: standard normal, %s of sample 2 moved to N(1, 0.3^2) in variables 1 and 2; set.seed(2) before the call\n",
              paste0(100 * bumps, "%", collapse = " or ")))
  load <- strsplit(readLines("/proc/loadavg")[1], " ")[[1]][1:3]
  cat(sprintf("machine: %s cores, load average at start %s\n\n", parallel::detectCores(),
              paste(load, collapse = " ")))

  cat(sprintf("%6s %9s %9s %9s %9s %9s %7s %7s %9s %9s %8s %9s\n", "bump", "rows", "call s",
              "call cpu", "search s", "search cpu", "ratio", "ratio", "R us/row", "us/row",
              "peak GB", "P(null)"))
  cat(sprintf("%6s %9s %9s %9s %9s %9s %7s %7s %9s %9s %8s %9s\n", "", "", "", "", "", "",
              "elapsed", "cpu", "cpu", "cpu", "", ""))
  for (bump in bumps) {
    r <- lapply(sizes, function(rows) {
      run_child(c("time", format(rows, scientific = FALSE), format(bump)))
    })
    for (i in seq_along(sizes)) {
      x <- r[[i]]
      cat(sprintf("%5.1f%% %9.0e %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f %9.3f %9.3f %8.2f %9.3g\n",
                  100 * bump, sizes[i], x[["elapsed"]], x[["cpu"]], x[["search_elapsed"]],
                  x[["search_cpu"]], x[["elapsed"]] / x[["search_elapsed"]],
                  x[["cpu"]] / x[["search_cpu"]],
                  1e6 * (x[["cpu"]] - x[["search_cpu"]]) / sizes[i], 1e6 * x[["cpu"]] / sizes[i],
                  x[["hwm"]], x[["prob_null"]]))
    }
    if (length(sizes) >= 2) {
      per_row <- vapply(seq_along(sizes), function(i) r[[i]][["cpu"]] / sizes[i], 0)
      per_row_el <- vapply(seq_along(sizes), function(i) r[[i]][["elapsed"]] / sizes[i], 0)
      big <- r[[length(r)]]
      cat(sprintf("       time per row at %.0e over that at %.0e: %.2f (cpu), %.2f (elapsed)\n",
                  sizes[length(sizes)], sizes[1], per_row[length(sizes)] / per_row[1],
                  per_row_el[length(sizes)] / per_row_el[1]))
      cat(sprintf("       peak at %.0e: %.2f GB; x and y, the pooled data, the mapped data and the sorted values held by R: %.2f GB; the engine's peak particle payload: %.2f GB\n",
                  sizes[length(sizes)], big[["hwm"]], big[["held"]], big[["payload"]]))
    }
  }
  cat("(ratio: whole call over the engine's search; R us/row: the call's cpu time outside the\n",
      " search per row; peak GB: the child's VmHWM, which includes the data made before the call)\n",
      sep = "")

  work <- tempfile("quorvel-rows")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  old_lib <- build(root, old, file.path(work, "old"))
  files <- c(old = file.path(work, "old.rds"), new = file.path(work, "new.rds"))
  run_child(c("fits", shQuote(old_lib), shQuote(files[["old"]])))
  run_child(c("fits", shQuote(new_lib), shQuote(files[["new"]])),
            'directions = "axes", permutations = 0')
  fits <- lapply(files, readRDS)
  cat(sprintf("\nidentical() with %s, 4e4 rows, same seeds (continuous; tied: values rounded to 0.1):\n",
              old))
  # The node table's counts n1, n2, left_n1, left_n2 are those the search
  # scored since b6924c3 (they were recounted in data units below cuts among
  # ties before), and it has four more columns.
  recount <- c("n1", "n2", "left_n1", "left_n2")
  for (kind in names(fits$old)) {
    a <- fits$old[[kind]]
    b <- fits$new[[kind]]
    parts <- c("search", "prob_null", "log_bf", "mapping", "unit", "data")
    same <- vapply(parts, function(p) identical(a[[p]], b[[p]]), TRUE)
    columns <- setdiff(names(a$cells), recount)
    cat(sprintf("  %-10s %s; cells' other columns %s, cells' counts %s\n", kind,
                paste(sprintf("%s %s", parts, same), collapse = ", "),
                identical(a$cells[columns], b$cells[columns]),
                identical(a$cells[recount], b$cells[recount])))
  }
}

args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] == "--child") {
  if (args[2] == "time") {
    child_time(as.numeric(args[3]), as.numeric(args[4]))
  } else {
    child_fits(args[3], args[4])
  }
} else {
  main(args)
}
