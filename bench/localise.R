# Where the reported tree puts a local difference, before and after the
# refinement of the reported tree (see ?qv_cells), on the same data sets.
# It reads builds from before the cells' probabilities were averaged over
# every tree (fit$search, fit$unit, the analysis key "variables", the most
# probable cell as the region): on later builds the most probable cell is
# the largest probable one, and bench/conclusion.R measures where print's
# conclusion puts the difference instead.
#
#   Rscript bench/localise.R run <library> <file.rds>   # fits with the quorvel of <library>
#   Rscript bench/localise.R report <before.rds> <after.rds> > bench/localise.out
#
# `run` fits every data set with quorvel(directions = "axes") and
# otherwise its defaults but `permutations = 0` (and 19 permutations on the
# first two data sets of each kind, to compare p-values), and keeps what
# the report reads. Run it once with a library holding the build before the
# refinement and once with one holding the build after. With the build
# after, it also times, in the same process, the analysis's exact sum and
# the refinement of its tree alone (CPU time, user plus system).
#
# Data: two samples of n = 500 from the standard normal in d = 2 or 5
# variables; in sample 2, 50 rows (10%) are moved in variables 1 and 2:
#   box  - uniform on the square [0.8, 1.2] x [0.8, 1.2];
#   bump - normal around (1, 1) with sd 0.2 on each, a broader bump;
#   null - nothing moved.
# 20 data sets per kind and d, each with its own seed.
#
# Measured on the reported tree, the tree on the variables, so that the
# bump's centre (1, 1) is a point of the tree's space:
# * the most probable region: the split cell with the highest posterior
#   probability of a difference (the first line of print's "Most probable
#   differences"); its side: the child where sample 2's share of the cell is
#   the larger (the over-represented side of the bump's sample);
# * the refined region: the most probable region among the cells of the
#   refinement's last round, the region it ended on (the most probable
#   region when nothing was refined);
# * for each, whether the side holds the bump's centre (lower < 1 <= upper in
#   data units on both variables) and its area in the two variables' unit
#   square on the rank scale (the cut_unit bounds: each side's share of the
#   pooled ranks, multiplied); tight means area at most 0.1.

args <- commandArgs(TRUE)
part <- if (length(args) > 0) args[1] else "report"

kinds <- c("box", "bump", "null")
dims <- c(2L, 5L)
sets <- 20L
n <- 500L
moved <- 50L

data_seed <- function(kind, d, rep) as.integer(match(kind, kinds) * 1e5 + d * 1e3 + rep)

generate <- function(kind, d) {
  x <- matrix(stats::rnorm(n * d), n)
  y <- matrix(stats::rnorm(n * d), n)
  if (kind == "box") y[seq_len(moved), 1:2] <- stats::runif(2 * moved, 0.8, 1.2)
  if (kind == "bump") y[seq_len(moved), 1:2] <- stats::rnorm(2 * moved, 1, 0.2)
  list(x = x, y = y)
}

run <- function(lib, file) {
  library(quorvel, lib.loc = lib)
  grid <- expand.grid(rep = seq_len(sets), d = dims, kind = kinds, stringsAsFactors = FALSE)
  out <- lapply(seq_len(nrow(grid)), function(k) {
    g <- grid[k, ]
    set.seed(data_seed(g$kind, g$d, g$rep))
    s <- generate(g$kind, g$d)
    set.seed(1)
    time <- system.time(fit <- quorvel(s$x, s$y, directions = "axes", permutations = 0))
    p_value <- NA_real_
    if (g$rep <= 2L) {
      set.seed(1)
      p_value <- quorvel(s$x, s$y, directions = "axes", permutations = 19)$p_value
    }
    cells <- fit$cells
    costs <- c(sum = NA, refine = NA)
    ns <- asNamespace("quorvel")
    cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
    # A call at the defaults (directions, permutations), and with the build
    # after, the refinement of its analyses' trees alone.
    default <- NULL
    if (g$rep <= 2L) {
      set.seed(1)
      t <- system.time(def <- quorvel(s$x, s$y))
      default <- c(cpu = cpu(t), permutations = def$permutations, p_value = def$p_value,
                   log_bf = def$log_bf, refine = NA)
      if (exists("refined_report", ns)) {
        group <- rep(0:1, each = n)
        pooled <- rbind(s$x, s$y)
        colnames(pooled) <- def$variables
        spaces <- list(variables = ns$map_pooled(pooled, group)$unit, components = def$unit)
        if (def$reported != "components") {
          spaces$components <- ns$map_pooled(
            ns$direction_scores(def$directions, pooled), group)$unit
        }
        default[["refine"]] <- sum(vapply(names(def$analyses), function(key) {
          space <- if (key == "components") "components" else "variables"
          cpu(system.time(ns$refined_report(def$analyses[[key]], spaces[[space]], group,
                                            def$prior, qv_prior())))
        }, 0))
      }
    }
    if (exists("refined_report", ns)) {
      group <- rep(0:1, each = n)
      mapped <- ns$map_pooled(rbind(s$x, s$y), group)$unit
      prior <- ns$search_prior(qv_prior(), 2L * n, g$d)
      costs <- c(sum = cpu(system.time(ns$tree_evidence(mapped, group, prior, qv_control()))),
                 refine = cpu(system.time(ns$refined_report(fit$analyses$axes, mapped, group,
                                                            prior, qv_prior()))))
    }
    list(kind = g$kind, d = g$d, rep = g$rep, log_bf = fit$log_bf, prob_null = fit$prob_null,
         log_evidence = fit$log_evidence, analyses_log_bf = vapply(fit$analyses, `[[`, 0, "log_bf"),
         search = fit$analyses$axes$search, p_value = p_value, elapsed = time[["elapsed"]],
         cpu = time[["user.self"]] + time[["sys.self"]], cells = cells,
         tree_null = fit$tree_null, costs = costs, default = default)
  })
  saveRDS(list(library = lib, version = as.character(utils::packageVersion("quorvel")),
               fits = out), file)
}

# ---- the report -------------------------------------------------------------------

most_probable <- function(cells, among) {
  split <- which(among & cells$left > 0L & is.finite(cells$prob_difference))
  if (length(split) == 0L) return(NA_integer_)
  split[which.max(cells$prob_difference[split])]
}

# The side of region i where sample 2's share of the cell is the larger:
# whether it holds (1, 1) and its area on the rank scale.
side_of <- function(cells, i, d) {
  if (is.na(i)) return(c(hold = NA, area = NA, prob = NA, depth = NA))
  l <- cells$left[i]
  r <- cells$right[i]
  s <- if (cells$n2[l] / cells$n2[i] >= cells$n1[l] / cells$n1[i]) l else r
  b <- quorvel:::unit_bounds(cells, d)
  lower <- unlist(cells[s, c("lower_V1", "lower_V2")])
  upper <- unlist(cells[s, c("upper_V1", "upper_V2")])
  c(hold = all(lower < 1 & 1 <= upper), area = prod(b$hi[s, 1:2] - b$lo[s, 1:2]),
    prob = cells$prob_difference[i], depth = cells$depth[s])
}

measures <- function(f) {
  cells <- f$cells
  rounds <- if (is.null(cells$refined)) 0L else max(cells$refined)
  top <- side_of(cells, most_probable(cells, TRUE), f$d)
  last <- if (rounds > 0L) side_of(cells, most_probable(cells, cells$refined == rounds), f$d) else top
  c(top = top, refined = last, rounds = rounds, depth = max(cells$depth))
}

summarise <- function(m) {
  tight <- function(hold, area) sum(hold & area <= 0.1, na.rm = TRUE)
  sprintf("%4d %4d %5.3f | %4d %4d %5.3f %5.3f | %7d %5d",
          sum(m[, "top.hold"], na.rm = TRUE), tight(m[, "top.hold"], m[, "top.area"]),
          stats::median(m[, "top.area"], na.rm = TRUE),
          sum(m[, "refined.hold"], na.rm = TRUE), tight(m[, "refined.hold"], m[, "refined.area"]),
          stats::median(m[, "refined.area"], na.rm = TRUE),
          stats::median(m[, "refined.prob"], na.rm = TRUE),
          sum(m[, "rounds"] > 0), max(m[, "depth"]))
}

report <- function(before_file, after_file) {
  before <- readRDS(before_file)
  after <- readRDS(after_file)
  cat("Local differences located by the reported tree, before and after its refinement\n")
  cat(sprintf("before: %s (quorvel %s)\nafter:  %s (quorvel %s)\n", before$library, before$version,
              after$library, after$version))
  cat(sprintf("%d data sets per kind and d, n = %d per sample; see the head of bench/localise.R\n\n",
              sets, n))
  key <- function(f) paste(f$kind, f$d, f$rep)
  stopifnot(identical(vapply(before$fits, key, ""), vapply(after$fits, key, "")))

  cat("The evidence, before against after (identical() on every data set):\n")
  same <- function(name) all(mapply(function(b, a) identical(b[[name]], a[[name]]), before$fits,
                                    after$fits))
  for (name in c("log_bf", "prob_null", "log_evidence", "analyses_log_bf", "search")) {
    cat(sprintf("  %-16s %s\n", name, if (same(name)) "identical" else "DIFFERENT"))
  }
  pv <- Filter(function(f) !is.na(f$p_value), before$fits)
  pa <- Filter(function(f) !is.na(f$p_value), after$fits)
  cat(sprintf("  %-16s %s (19 permutations, %d data sets)\n\n", "p_value",
              if (identical(lapply(pv, `[[`, "p_value"), lapply(pa, `[[`, "p_value"))) "identical"
              else "DIFFERENT", length(pv)))

  cat("Most probable region of the whole tree (top) and the region the refinement ended on\n")
  cat("(refined); hold: its side holds (1, 1); tight: it holds it with area <= 0.1; area: median\n")
  cat("on the rank scale; P: median posterior probability of a difference of the refined region;\n")
  cat("refined: data sets whose tree was refined; depth: deepest cell.\n\n")
  cat("kind  d  build  | top: hold tight  area | refined: hold tight area   P | refined depth\n")
  for (kind in kinds) for (d in dims) {
    for (build in c("before", "after")) {
      fits <- Filter(function(f) f$kind == kind && f$d == d, get(build)$fits)
      m <- do.call(rbind, lapply(fits, measures))
      cat(sprintf("%-5s %d  %-6s | %s\n", kind, d, build, summarise(m)))
    }
  }

  cat("\nTime of one call (permutations = 0), median and total over the data sets of each kind and d:\n")
  cat("kind  d  | before: median  total | after: median  total | after / before (total)\n")
  for (kind in kinds) for (d in dims) {
    t <- lapply(list(before, after), function(b) {
      vapply(Filter(function(f) f$kind == kind && f$d == d, b$fits), `[[`, 0, "elapsed")
    })
    cat(sprintf("%-5s %d  |         %6.3f %6.2f |        %6.3f %6.2f | %5.2f\n", kind, d,
                stats::median(t[[1]]), sum(t[[1]]), stats::median(t[[2]]), sum(t[[2]]),
                sum(t[[2]]) / sum(t[[1]])))
  }

  cat("\nCPU time (s, user plus system) of the analysis's exact sum and of the refinement of\n")
  cat("its tree, in the same process (build after): median and total over the data sets\n")
  cat("kind  d  | sum: median  total | refinement: median  total | refinement / sum (total)\n")
  for (kind in kinds) for (d in dims) {
    c <- do.call(rbind, lapply(Filter(function(f) f$kind == kind && f$d == d, after$fits),
                               `[[`, "costs"))
    cat(sprintf("%-5s %d  |      %6.3f %6.2f |             %6.3f %6.2f | %5.2f\n", kind, d,
                stats::median(c[, "sum"]), sum(c[, "sum"]), stats::median(c[, "refine"]),
                sum(c[, "refine"]), sum(c[, "refine"]) / sum(c[, "sum"])))
  }

  cat("\nA call at the defaults (directions and permutations), the first two data sets of each\n")
  cat("kind and d: CPU time (s) before and after, the refinement of its analyses' trees alone\n")
  cat("(after, in the same process) and its share of the call after; identical p-value and\n")
  cat("log Bayes factor before and after\n")
  cat("kind  d rep | permutations | before  after refinement share | same p, log BF\n")
  for (k in seq_along(after$fits)) {
    a <- after$fits[[k]]$default
    b <- before$fits[[k]]$default
    if (is.null(a)) next
    f <- after$fits[[k]]
    cat(sprintf("%-5s %d %3d | %12d | %6.2f %6.2f %10.3f %5.3f | %s\n", f$kind, f$d, f$rep,
                as.integer(a[["permutations"]]), b[["cpu"]], a[["cpu"]], a[["refine"]],
                a[["refine"]] / a[["cpu"]],
                identical(a[c("p_value", "log_bf")], b[c("p_value", "log_bf")])))
  }

  cat("\nPer data set (after), box and bump: the top and the refined region\n")
  cat("kind  d rep | top: hold  area     P depth | refined: hold  area     P depth | rounds\n")
  for (f in after$fits) {
    if (f$kind == "null") next
    m <- measures(f)
    cat(sprintf("%-5s %d %3d |      %4d %5.3f %5.3f %5d |          %4d %5.3f %5.3f %5d | %6d\n",
                f$kind, f$d, f$rep, as.integer(m["top.hold"]), m["top.area"], m["top.prob"],
                as.integer(m["top.depth"]), as.integer(m["refined.hold"]), m["refined.area"],
                m["refined.prob"], as.integer(m["refined.depth"]), as.integer(m["rounds"])))
  }
}

if (part == "run") {
  run(args[2], args[3])
} else if (part == "report") {
  report(args[2], args[3])
} else {
  stop("usage: localise.R run <library> <file.rds> | report <before.rds> <after.rds>")
}
