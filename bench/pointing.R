# Which variable the reported analysis points a reader to, when the
# difference lies on variable 1 alone, under the rule that chooses the
# reported analysis (reported_analysis()) and under the rule before it.
#
#   Rscript bench/pointing.R > bench/pointing.out
#
# Data: two samples of n = 250 standard normal variables, d = 2, 5 or 10,
# 20 data sets per design and d: variable 1 of sample 2 shifted by 0.3, or
# scaled by 1.4. Each is fitted at the defaults with permutations = 0, and
# every analysis of the fit is read: the variable it points to is the first
# of its importance table (qv_importance(); for each variable alone, the
# variable with the largest Bayes factor). The rules are replayed from the
# fit's log Bayes factors:
#   now    - the tree on the variables; the best variable alone when its log
#            factor is max(2, the tree's) above it; the components when they
#            are as far above the one chosen;
#   before - the larger of the tree on the variables and the best variable
#            alone; the components when max(2, that) above it.

suppressPackageStartupMessages(library(quorvel))
designs <- c("shift", "scale")
dims <- c(2L, 5L, 10L)
sets <- 20L
n <- 250L

margin <- function(s) pmax(2, s)
rule_now <- function(axes, alone, comp) {
  chosen <- if (alone >= axes + margin(axes)) "each_variable" else "axes"
  s <- if (chosen == "axes") axes else alone
  if (comp >= s + margin(s)) "components" else chosen
}
rule_before <- function(axes, alone, comp) {
  chosen <- if (alone > axes) "each_variable" else "axes"
  s <- max(axes, alone)
  if (comp >= s + margin(s)) "components" else chosen
}

pointed <- function(fit, key) {
  a <- fit$analyses[[key]]
  if (key == "each_variable") return(a$variable)
  if (key == "components") {
    top <- a$importance$variable[1]
    loadings <- fit$components$loadings[, top]
    return(names(loadings)[which.max(abs(loadings))])
  }
  a$importance$variable[1]
}

rows <- list()
for (design in designs) for (d in dims) for (rep in seq_len(sets)) {
  set.seed(match(design, designs) * 1e5 + d * 1e3 + rep)
  x <- matrix(stats::rnorm(n * d), n)
  y <- matrix(stats::rnorm(n * d), n)
  if (design == "shift") y[, 1] <- y[, 1] + 0.3 else y[, 1] <- y[, 1] * 1.4
  set.seed(1)
  fit <- quorvel(x, y, permutations = 0)
  a <- fit$analyses
  alone <- max(a$each_variable$each$log_bf)
  strength <- c(axes = a$axes$log_bf, each_variable = if (alone > 0) alone else -Inf,
                components = a$components$log_bf)
  now <- rule_now(strength[["axes"]], strength[["each_variable"]], strength[["components"]])
  before <- rule_before(strength[["axes"]], strength[["each_variable"]], strength[["components"]])
  stopifnot(identical(now, fit$reported))
  rows[[length(rows) + 1L]] <- data.frame(
    design = design, d = d, rep = rep, log_bf = fit$log_bf, now = now, before = before,
    now_v1 = pointed(fit, now) == "V1", before_v1 = pointed(fit, before) == "V1",
    axes_v1 = pointed(fit, "axes") == "V1", alone_v1 = pointed(fit, "each_variable") == "V1")
}
r <- do.call(rbind, rows)
cat("Which variable the reported analysis points to; see the head of bench/pointing.R\n")
cat(sprintf("quorvel %s; %d data sets per design and d, n = %d per sample\n\n",
            utils::packageVersion("quorvel"), sets, n))
cat("Among the data sets whose combined log BF > 0: how many the reported analysis points to\n")
cat("variable 1, now and before; which analysis is reported (A axes, V variable alone, C\n")
cat("components); and how often each analysis alone would point to it\n\n")
cat("design  d  sets | points to V1: now before | reported now: A V C | before: A V C | axes alone\n")
for (design in designs) for (d in dims) {
  s <- r[r$design == design & r$d == d & r$log_bf > 0, ]
  tab <- function(v) sapply(c("axes", "each_variable", "components"), function(k) sum(v == k))
  cat(sprintf("%-6s %2d  %4d | %17d %6d | %14s | %9s | %4d %5d\n", design, d, nrow(s),
              sum(s$now_v1), sum(s$before_v1), paste(tab(s$now), collapse = " "),
              paste(tab(s$before), collapse = " "), sum(s$axes_v1), sum(s$alone_v1)))
}
s <- r[r$log_bf > 0, ]
cat(sprintf("\nAll: now %d, before %d of %d point to variable 1\n", sum(s$now_v1), sum(s$before_v1),
            nrow(s)))
