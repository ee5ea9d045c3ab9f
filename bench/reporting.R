# Whose cells a fit reports: the tree on the variables, unless the tree of
# the variable alone with the largest Bayes factor (when it favours a
# difference) is far enough above it, and the tree on the principal
# components when its log Bayes factor is far enough above the one chosen:
# a margin of 2, and a share of the chosen one's own log factor where that
# is more (report_margin() in R/analyses.R; margin 2 and share 1 by
# default; before, the larger of the two on the variables, and margin 2
# alone for the components).
# This replays that choice for margins 0, 1, 2, 3 and 5 (share 0), then for
# margin 2 with shares 0, 0.1, 0.25, 0.5 and 1, from the log Bayes factors
# the fits stored, without fitting again:
# * the simulated data sets of bench/directions.R (part `default`, cached in
#   bench/directions-default*.rds): how often the cells land on the
#   components, and whether the reported tree points a reader to the
#   variable that carries the difference (variable 1 for a shift, a change
#   of scale and the unbalanced shifts; for the contrast across correlated
#   variables only the components see it);
# * the real comparisons and random halves of bench/realdata.R (saved in
#   bench/realdata.rds);
# * three more cases fitted here: MASS::Aids2 by sex and NSW against VIC
#   (age, diag, death) and a random half of MASS::Boston against the other;
# * large data, fitted here once and cached in bench/reporting-large.rds
#   (delete it to fit again; 24 calls, about 2 min): 1e5 + 1e5 and 5e5 + 5e5
#   rows of six variables exp(z), z normal with correlations 0.5^|i - j|,
#   seeds 1 to 4, in three designs:
#   bump      - the first 2% of sample 2 with log M3 and log M4 raised by 2,
#               a difference in two named variables;
#   contrast  - corr(log M1, log M2) = 0.9, all of sample 2 shifted along
#               (1, -1) / sqrt(2) in log M1 and log M2 by 0.02 sqrt(5e5 / n)
#               (n per sample): a difference across correlated variables,
#               which only the components see;
#   local     - corr(log M1, log M2) = 0.9, the first 2% of sample 2 with log
#               M1 raised by 1 and log M2 lowered by 1: across the two
#               variables, but local, so that trees on the variables see it
#               too.
#
#   Rscript bench/reporting.R > bench/reporting.out

suppressPackageStartupMessages(library(quorvel))
margins <- c(0, 1, 2, 3, 5)
shares <- c(0, 0.1, 0.25, 0.5, 1)

# The reported analysis under `margin` and `share`, as reported_analysis()
# chooses: "axes", "variables" or "components" (vectorised). The tree on the
# variables first; the best variable alone when it is max(margin, share *
# the tree's) above it; then the components when they are as far above the
# one chosen.
reported_under <- function(lbf_axes, lbf_comp, lbf_best_var, margin, share = 0) {
  alone <- ifelse(!is.na(lbf_best_var) & lbf_best_var > 0, lbf_best_var, -Inf)
  axes <- ifelse(is.na(lbf_axes), -Inf, lbf_axes)
  needed <- function(s) pmax(margin, share * s)
  take_alone <- alone >= axes + needed(axes)
  chosen <- ifelse(take_alone, "variables", "axes")
  strength <- ifelse(take_alone, alone, axes)
  ifelse(!is.na(lbf_comp) & lbf_comp >= strength + needed(strength), "components", chosen)
}

short <- c(axes = "A", variables = "V", components = "C")

# The fits' key of each variable alone ("each_variable" since it was
# renamed) as the rules here name it.
as_rule_key <- function(reported) ifelse(reported == "each_variable", "variables", reported)

# ---- simulated -------------------------------------------------------------------

read_default <- function() {
  files <- list.files("bench", pattern = "^directions-default[0-9]*[.]rds$", full.names = TRUE)
  res <- do.call(rbind, lapply(files, readRDS))
  res <- res[!duplicated(res$id), ]
  res$reported <- as_rule_key(res$reported)
  sim <- grepl("_n[0-9]+_d[0-9]+_r", res$id)
  res$scenario <- ifelse(sim, sub("_n.*$", "", res$id), "half")
  res$n <- res$d <- NA_integer_
  res$n[sim] <- as.integer(sub("^.*_n([0-9]+)_.*$", "\\1", res$id[sim]))
  res$d[sim] <- as.integer(sub("^.*_d([0-9]+)_.*$", "\\1", res$id[sim]))
  res
}

# The variable a reader is pointed to by the reported tree: the tree on the
# variables' variable with the most expected differing mass, the variable
# alone, or the variable with the largest loading in the component with the
# most.
shown_variable <- function(res, reported) {
  ifelse(reported == "axes", res$axes_top,
         ifelse(reported == "variables", res$best_var, res$comp_top_var))
}

report_simulated <- function(res) {
  check <- reported_under(res$lbf_axes, res$lbf_comp, res$lbf_best_var, 2, 1)
  cat(sprintf(paste("Replay at margin 2, share 1 (the rule these fits were made with) against",
                    "the fits' own choice: %d of %d agree\n\n"),
              sum(check == res$reported), nrow(res)))
  scen <- c("null", "null_corr", "null4", "null10", "half", "shift", "scale", "unbal4",
            "unbal10", "diagonal", "contrast")
  cat("Share of data sets whose cells are on the components, by margin (all data sets;\n")
  cat("in brackets those whose combined log BF > 0, and their number)\n\n")
  rows <- lapply(scen, function(s) {
    r <- res[res$scenario == s, ]
    pos <- r$log_bf > 0
    vals <- vapply(margins, function(m) {
      rep <- reported_under(r$lbf_axes, r$lbf_comp, r$lbf_best_var, m)
      sprintf("%.2f (%s)", mean(rep == "components"),
              if (any(pos)) sprintf("%.2f", mean(rep[pos] == "components")) else "-")
    }, "")
    data.frame(scenario = s, sets = nrow(r), lbf_pos = sum(pos), t(setNames(vals, paste0("m", margins))))
  })
  print(do.call(rbind, rows), row.names = FALSE)

  cat("\nWhere the difference lies on variable 1 (shift, scale, unbal4, unbal10): share of the\n")
  cat("data sets with combined log BF > 0 whose reported tree points to variable 1 (the top\n")
  cat("variable of the tree on the variables, the variable alone, or the largest loading of\n")
  cat("the top component), by margin; in brackets the share on the components\n\n")
  v1 <- lapply(c("shift", "scale", "unbal4", "unbal10"), function(s) {
    r <- res[res$scenario == s & res$log_bf > 0, ]
    vals <- vapply(margins, function(m) {
      rep <- reported_under(r$lbf_axes, r$lbf_comp, r$lbf_best_var, m)
      sprintf("%.2f (%.2f)", mean(shown_variable(r, rep) == 1), mean(rep == "components"))
    }, "")
    data.frame(scenario = s, sets = nrow(r), t(setNames(vals, paste0("m", margins))))
  })
  print(do.call(rbind, v1), row.names = FALSE)
  cat("\nThe same by d (all four scenarios together), margin 0 / 2 / 5:\n")
  r <- res[res$scenario %in% c("shift", "scale", "unbal4", "unbal10") & res$log_bf > 0, ]
  byd <- do.call(rbind, lapply(split(r, r$d), function(s) {
    f <- function(m) mean(shown_variable(s, reported_under(s$lbf_axes, s$lbf_comp,
                                                            s$lbf_best_var, m)) == 1)
    data.frame(d = s$d[1], sets = nrow(s), m0 = f(0), m2 = f(2), m5 = f(5))
  }))
  print(format(byd, digits = 2), row.names = FALSE)

  cat("\nThe contrast across correlated variables (only the components see it): share of the\n")
  cat("data sets with combined log BF > 0 on the components, and the mean |cosine| between the\n")
  cat("top component and the contrast's direction among them, by margin and d\n\n")
  r <- res[res$scenario == "contrast" & res$log_bf > 0, ]
  ct <- do.call(rbind, lapply(split(r, r$d), function(s) {
    vals <- vapply(margins, function(m) {
      rep <- reported_under(s$lbf_axes, s$lbf_comp, s$lbf_best_var, m)
      on <- rep == "components"
      sprintf("%.2f (%s)", mean(on), if (any(on)) sprintf("%.2f", mean(s$comp_top_contrast[on])) else "-")
    }, "")
    data.frame(d = s$d[1], sets = nrow(s), t(setNames(vals, paste0("m", margins))))
  }))
  print(ct, row.names = FALSE)
  cat("\nHow far the components' log BF lies above the best in the variables, quantiles:\n")
  gap <- function(s) {
    alone <- ifelse(s$lbf_best_var > 0, s$lbf_best_var, -Inf)
    s$lbf_comp - pmax(s$lbf_axes, alone)
  }
  qs <- do.call(rbind, lapply(c("null", "null_corr", "half", "shift", "scale", "diagonal",
                                "contrast"), function(sc) {
    s <- res[res$scenario == sc, ]
    q <- stats::quantile(gap(s), c(0.1, 0.25, 0.5, 0.75, 0.9))
    data.frame(scenario = sc, t(round(q, 2)))
  }))
  print(qs, row.names = FALSE)
}

# ---- real ------------------------------------------------------------------------

extra_cases <- function() {
  aids <- MASS::Aids2
  nv <- aids[aids$state %in% c("NSW", "VIC"), ]
  b <- MASS::Boston
  set.seed(103)
  i <- sample(506)
  v <- c("medv", "nox", "indus", "dis", "tax")
  list("Aids2 by sex" = list(aids[c("age", "diag", "death")], aids$sex),
       "Aids2 NSW vs VIC" = list(nv[c("age", "diag", "death")], droplevels(nv$state)),
       "Boston half" = list(b[i, v], rep(0:1, each = 253)))
}

fit_extra <- function() {
  do.call(rbind, lapply(names(extra_cases()), function(nm) {
    case <- extra_cases()[[nm]]
    set.seed(1)
    fit <- quorvel(case[[1]], group = case[[2]], permutations = 0)
    each <- fit$analyses$each_variable$each
    data.frame(comparison = nm, log_bf = fit$log_bf, lbf_axes = fit$analyses$axes$log_bf,
               lbf_comp = fit$analyses$components$log_bf,
               best_var = each$variable[which.max(each$log_bf)], lbf_best_var = max(each$log_bf),
               reported = as_rule_key(fit$reported), stringsAsFactors = FALSE)
  }))
}

report_real <- function() {
  real <- readRDS(file.path("bench", "realdata.rds"))
  real$comparisons$reported <- as_rule_key(real$comparisons$reported)
  real$halves$reported <- as_rule_key(real$halves$reported)
  tab <- rbind(real$comparisons[c("comparison", "log_bf", "lbf_axes", "lbf_comp", "best_var",
                                  "lbf_best_var", "reported")], fit_extra())
  for (m in margins) {
    tab[[paste0("m", m)]] <- short[reported_under(tab$lbf_axes, tab$lbf_comp, tab$lbf_best_var, m)]
  }
  cat("\nReal comparisons (bench/realdata.R's 16, then three more): log BF of the combination, of\n")
  cat("the tree on the variables and on the components, the variable alone with the largest,\n")
  cat("the fit's choice (margin 2) and the choice under margins 0 to 5 (A: the tree on the\n")
  cat("variables, V: the variable alone, C: the components)\n\n")
  print(format(tab, digits = 3), row.names = FALSE)
  for (m in margins) {
    cat(sprintf("margin %g: on the components %d of %d, on the variable alone %d, on the tree on the variables %d\n",
                m, sum(tab[[paste0("m", m)]] == "C"), nrow(tab), sum(tab[[paste0("m", m)]] == "V"),
                sum(tab[[paste0("m", m)]] == "A")))
  }
  h <- real$halves
  cat(sprintf("\nRandom halves of bench/realdata.R (%d): on the components under margins %s: %s;\n",
              nrow(h), paste(margins, collapse = ", "),
              paste(vapply(margins, function(m) {
                sum(reported_under(h$lbf_axes, h$lbf_comp, h$lbf_best_var, m) == "components")
              }, 0), collapse = ", ")))
  cat(sprintf("on a variable alone (log BF > 0, cells of a single variable): %d\n",
              sum(h$reported == "variables")))
  invisible(list(tab = tab, halves = h))
}

# ---- the share: small data -------------------------------------------------------

# How the share changes the choice on the small data sets above: the number
# that move to the components or away from them against margin 2 alone.
report_shares_small <- function(res, tab, halves_real) {
  sets <- list("bench/directions.R (simulated and halves)" = res,
               "real comparisons" = tab, "random halves of bench/realdata.R" = halves_real)
  cat("\nMargin 2 with a share of the best log BF in the variables (the components need\n")
  cat("max(2, share * best) above it): data sets whose cells move from the choice of margin 2 alone\n\n")
  rows <- do.call(rbind, lapply(names(sets), function(nm) {
    r <- sets[[nm]]
    base <- reported_under(r$lbf_axes, r$lbf_comp, r$lbf_best_var, 2)
    vals <- vapply(shares, function(sh) {
      now <- reported_under(r$lbf_axes, r$lbf_comp, r$lbf_best_var, 2, sh)
      sprintf("%d (C %d)", sum(now != base), sum(now == "components"))
    }, "")
    data.frame(sets = nm, n = nrow(r), t(setNames(vals, paste0("share_", shares))),
               check.names = FALSE)
  }))
  print(rows, row.names = FALSE)
  cat("(in brackets: how many are reported on the components)\n")
  moved <- tab[reported_under(tab$lbf_axes, tab$lbf_comp, tab$lbf_best_var, 2, 1) !=
                 reported_under(tab$lbf_axes, tab$lbf_comp, tab$lbf_best_var, 2), ]
  if (nrow(moved) > 0L) {
    cat("\nReal comparisons that move at share 1:\n")
    moved$ratio <- moved$lbf_comp / pmax(moved$lbf_axes, moved$lbf_best_var)
    print(format(moved[c("comparison", "lbf_axes", "lbf_comp", "best_var", "lbf_best_var",
                         "ratio")], digits = 3), row.names = FALSE)
  }
  best <- pmax(res$lbf_axes, ifelse(res$lbf_best_var > 0, res$lbf_best_var, -Inf))
  moved <- res[reported_under(res$lbf_axes, res$lbf_comp, res$lbf_best_var, 2, 1) !=
                 reported_under(res$lbf_axes, res$lbf_comp, res$lbf_best_var, 2), ]
  if (nrow(moved) > 0L) {
    cat("\nSimulated data sets that move at share 1:\n")
    mb <- pmax(moved$lbf_axes, ifelse(moved$lbf_best_var > 0, moved$lbf_best_var, -Inf))
    print(data.frame(id = moved$id, best = round(mb, 2), lbf_comp = round(moved$lbf_comp, 2),
                     ratio = round(moved$lbf_comp / mb, 2)), row.names = FALSE)
  }
  cat(sprintf("\nLargest best log BF in the variables among the simulated sets: %.1f\n",
              max(best)))
}

# ---- large data ------------------------------------------------------------------

large_file <- file.path("bench", "reporting-large.rds")

large_design <- function(kind, n, seed) {
  set.seed(seed)
  s <- 0.5^abs(outer(1:6, 1:6, "-"))
  if (kind != "bump") s[1, 2] <- s[2, 1] <- 0.9
  z <- matrix(stats::rnorm(2 * n * 6), 2 * n) %*% chol(s)
  group <- rep(0:1, each = n)
  first <- which(group == 1)[seq_len(0.02 * n)]
  if (kind == "bump") {
    z[first, 3:4] <- z[first, 3:4] + 2
  } else if (kind == "contrast") {
    shift <- 0.02 * sqrt(5e5 / n) / sqrt(2)
    z[group == 1, 1] <- z[group == 1, 1] + shift
    z[group == 1, 2] <- z[group == 1, 2] - shift
  } else {
    z[first, 1] <- z[first, 1] + 1
    z[first, 2] <- z[first, 2] - 1
  }
  x <- exp(z)
  colnames(x) <- paste0("M", 1:6)
  list(x = x, group = group)
}

# One large fit: the analyses' log BFs and Monte Carlo errors, the choice,
# the variables of the tree on the variables' probable cuts (in order), the
# component of the components' first cut with its two largest loadings, and
# that component's |cosine| with the contrast (1, -1, 0, ...) / sqrt(2).
fit_large <- function(kind, n, seed) {
  d <- large_design(kind, n, seed)
  time <- system.time(fit <- quorvel(d$x, group = d$group, permutations = 0))[["elapsed"]]
  a <- fit$analyses
  probable <- function(cells) cells$variable[!is.na(cells$variable) & cells$prob_difference > 0.5]
  comp <- probable(a$components$cells)[1]
  components <- if (is.null(fit$components)) fit$directions else fit$components
  l <- components$loadings[, comp]
  top <- names(sort(abs(l), decreasing = TRUE))[1:2]
  data.frame(id = sprintf("%s_n%g_s%d", kind, 2 * n, seed), kind = kind, n = 2 * n, seed = seed,
             seconds = time, lbf_axes = a$axes$log_bf, se_axes = a$axes$mc_se,
             lbf_comp = a$components$log_bf, se_comp = a$components$mc_se,
             lbf_best_var = NA_real_, reported = fit$reported,
             axes_cuts = paste(utils::head(probable(a$axes$cells), 3), collapse = " "),
             comp_cut = comp, comp_top = paste(top, collapse = " "),
             comp_contrast = abs(l[["M1"]] - l[["M2"]]) / sqrt(2),
             stringsAsFactors = FALSE)
}

large_cases <- function() {
  g <- expand.grid(seed = 1:4, n = c(1e5, 5e5), kind = c("bump", "contrast", "local"),
                   stringsAsFactors = FALSE)
  g[c("kind", "n", "seed")]
}

run_large <- function() {
  done <- if (file.exists(large_file)) readRDS(large_file) else NULL
  g <- large_cases()
  for (i in seq_len(nrow(g))) {
    id <- sprintf("%s_n%g_s%d", g$kind[i], 2 * g$n[i], g$seed[i])
    if (!is.null(done) && id %in% done$id) next
    done <- rbind(done, fit_large(g$kind[i], g$n[i], g$seed[i]))
    saveRDS(done, large_file)
  }
  done
}

report_large <- function(big) {
  cat("\nLarge data (bench/reporting-large.rds; the fits made with the package of the\n")
  cat(sprintf("version that wrote it, every call with its defaults and permutations = 0, %.1f s to\n",
              min(big$seconds)))
  cat(sprintf("%.1f s a call): the log BF of each tree and its Monte Carlo error, the ratio of\n",
              max(big$seconds)))
  cat("the components' to the variables', the variables the tree on the variables cuts\n")
  cat("(probable cuts, in order), the component of the components' first cut with its two\n")
  cat("largest loadings and its |cosine| with (M1 - M2) / sqrt(2), and the choice under\n")
  cat("margin 2 and the shares (A: the variables, C: the components)\n\n")
  for (sh in shares) {
    big[[paste0("s", sh)]] <- short[reported_under(big$lbf_axes, big$lbf_comp, big$lbf_best_var,
                                                   2, sh)]
  }
  big$ratio <- big$lbf_comp / big$lbf_axes
  shown <- big[c("kind", "n", "seed", "lbf_axes", "se_axes", "lbf_comp", "se_comp", "ratio",
                 "axes_cuts", "comp_cut", "comp_top", "comp_contrast", paste0("s", shares))]
  shown$se_axes <- signif(shown$se_axes, 2)
  shown$se_comp <- signif(shown$se_comp, 2)
  print(format(shown, digits = 3), row.names = FALSE)
  cat("\nOn the components, of the data sets of each design, by share (margin 2):\n")
  tab <- do.call(rbind, lapply(split(big, big$kind), function(b) {
    data.frame(kind = b$kind[1], sets = nrow(b),
               t(setNames(vapply(shares, function(sh) {
                 sum(reported_under(b$lbf_axes, b$lbf_comp, b$lbf_best_var, 2, sh) == "components")
               }, 0), paste0("share_", shares))), check.names = FALSE)
  }))
  print(tab, row.names = FALSE)
  cat("\nRatio of the components' log BF to the variables', range by design and size:\n")
  rng <- do.call(rbind, lapply(split(big, list(big$kind, big$n)), function(b) {
    data.frame(kind = b$kind[1], n = b$n[1], min = min(b$ratio), max = max(b$ratio))
  }))
  print(format(rng, digits = 3), row.names = FALSE)
}

res <- read_default()
cat("Whose cells the fit reports, by report_margin(), replayed from stored log BFs\n\n")
report_simulated(res)
halves <- res[res$scenario == "half", ]
cat(sprintf("\nRandom halves of bench/directions.R (%d): reported on a variable alone %d, on the components at margins %s: %s\n",
            nrow(halves), sum(halves$reported == "variables"), paste(margins, collapse = ", "),
            paste(vapply(margins, function(m) {
              sum(reported_under(halves$lbf_axes, halves$lbf_comp, halves$lbf_best_var, m) ==
                    "components")
            }, 0), collapse = ", ")))
real <- report_real()
report_shares_small(res, real$tab, real$halves)
report_large(run_large())
