# Whose cells a fit reports: the tree on the variables, the tree of the
# variable alone with the largest Bayes factor (when it favours a
# difference), or the tree on the principal components when its log Bayes
# factor is `components_margin` or more above the best of those. This
# replays that choice for margins 0, 1, 2, 3 and 5 from the log Bayes
# factors the fits stored, without fitting again:
# * the simulated data sets of bench/directions.R (part `default`, cached in
#   bench/directions-default*.rds): how often the cells land on the
#   components, and whether the reported tree points a reader to the
#   variable that carries the difference (variable 1 for a shift, a change
#   of scale and the unbalanced shifts; for the contrast across correlated
#   variables only the components see it);
# * the real comparisons and random halves of bench/realdata.R (saved in
#   bench/realdata.rds);
# * three more cases fitted here: MASS::Aids2 by sex and NSW against VIC
#   (age, diag, death) and a random half of MASS::Boston against the other.
#
#   Rscript bench/reporting.R > bench/reporting.out

suppressPackageStartupMessages(library(quorvel))
margins <- c(0, 1, 2, 3, 5)

# The reported analysis under `margin`, as reported_analysis() chooses:
# "axes", "variables" or "components" (vectorised).
reported_under <- function(lbf_axes, lbf_comp, lbf_best_var, margin) {
  alone <- ifelse(!is.na(lbf_best_var) & lbf_best_var > 0, lbf_best_var, -Inf)
  on_variables <- ifelse(lbf_axes >= alone, "axes", "variables")
  strength <- pmax(lbf_axes, alone)
  ifelse(!is.na(lbf_comp) & lbf_comp >= strength + margin, "components", on_variables)
}

short <- c(axes = "A", variables = "V", components = "C")

# ---- simulated -------------------------------------------------------------------

read_default <- function() {
  files <- list.files("bench", pattern = "^directions-default[0-9]*[.]rds$", full.names = TRUE)
  res <- do.call(rbind, lapply(files, readRDS))
  res <- res[!duplicated(res$id), ]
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
  check <- reported_under(res$lbf_axes, res$lbf_comp, res$lbf_best_var, 2)
  cat(sprintf("Replay at margin 2 against the fits' own choice: %d of %d agree\n\n",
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
    each <- fit$analyses$variables$each
    data.frame(comparison = nm, log_bf = fit$log_bf, lbf_axes = fit$analyses$axes$log_bf,
               lbf_comp = fit$analyses$components$log_bf,
               best_var = each$variable[which.max(each$log_bf)], lbf_best_var = max(each$log_bf),
               reported = fit$reported, stringsAsFactors = FALSE)
  }))
}

report_real <- function() {
  real <- readRDS(file.path("bench", "realdata.rds"))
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
}

res <- read_default()
cat("Whose cells the fit reports, by components_margin, replayed from stored log BFs\n\n")
report_simulated(res)
halves <- res[res$scenario == "half", ]
cat(sprintf("\nRandom halves of bench/directions.R (%d): reported on a variable alone %d, on the components at margins %s: %s\n",
            nrow(halves), sum(halves$reported == "variables"), paste(margins, collapse = ", "),
            paste(vapply(margins, function(m) {
              sum(reported_under(halves$lbf_axes, halves$lbf_comp, halves$lbf_best_var, m) ==
                    "components")
            }, 0), collapse = ", ")))
report_real()
