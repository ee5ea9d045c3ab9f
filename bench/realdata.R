# Real comparisons: groups in data sets that ship with R and MASS, and random
# halves of such data sets as null sets, each analysed by quorvel() with its
# defaults (a tree on the variables, one on the principal components, one
# on each variable alone and the shift in location, combined), by each of
# its analyses alone, and by the energy distance test on standardised
# variables. The list was fixed before any result was seen; no setting is
# tuned to one of them.
#
# Run from the repository root with the package (and energy) installed:
#   nice Rscript bench/realdata.R > bench/realdata.out
# The four comparisons of issue 14 get permutation p-values with B = 99
# under three seeds; Boston by chas and birthwt by smoke, where the energy
# test led (issue 31), and any other of the four near 0.05, with B = 999
# under two. The
# comparisons and the halves are analysed without permutations (P(null)
# and the Bayes factor do not depend on them). The tables are also saved in
# bench/realdata.rds (what bench/reporting.R reads).

suppressPackageStartupMessages(library(quorvel))

cc <- function(df) df[stats::complete.cases(df), , drop = FALSE]

comparisons <- list(
  "Boston by chas" = list(cbind(crim, nox, rm, age, dis, medv) ~ chas, MASS::Boston),
  "Cars93 by Origin" = list(cbind(Price, MPG.city, Horsepower, Weight, Length) ~ Origin,
                            MASS::Cars93),
  "crabs by sex" = list(cbind(FL, RW, CL, CW, BD) ~ sex, MASS::crabs),
  "birthwt by smoke" = list(cbind(bwt, age, lwt) ~ smoke, MASS::birthwt),
  "crabs by sp" = list(cbind(FL, RW, CL, CW, BD) ~ sp, MASS::crabs),
  "iris versicolor vs virginica" = list(. ~ Species,
                                        droplevels(iris[iris$Species != "setosa", ])),
  "Pima.tr by type" = list(cbind(npreg, glu, bp, skin, bmi, ped, age) ~ type, MASS::Pima.tr),
  "biopsy by class" = list(cbind(V1, V2, V3, V4, V5, V6, V7, V8, V9) ~ class,
                           cc(MASS::biopsy[-1])),
  "mtcars by am" = list(cbind(mpg, disp, hp, wt, qsec) ~ am, mtcars),
  "airquality May vs August" = list(cbind(Ozone, Solar.R, Wind, Temp) ~ Month,
                                    cc(airquality[airquality$Month %in% c(5, 8), 1:5])),
  "survey by Sex" = list(cbind(Wr.Hnd, NW.Hnd, Height, Pulse, Age) ~ Sex,
                         cc(MASS::survey[c("Wr.Hnd", "NW.Hnd", "Height", "Pulse", "Age", "Sex")])),
  "cats by Sex" = list(cbind(Bwt, Hwt) ~ Sex, MASS::cats),
  "Melanoma by ulcer" = list(cbind(time, age, thickness) ~ ulcer, MASS::Melanoma),
  "swiss by Catholic > 50" = list(cbind(Fertility, Agriculture, Examination, Education,
                                        Infant.Mortality) ~ catholic,
                                  transform(swiss, catholic = Catholic > 50)),
  "CO2 by Type" = list(cbind(conc, uptake) ~ Type, as.data.frame(CO2)),
  "quakes by mag >= 5" = list(cbind(lat, long, depth) ~ strong,
                              transform(quakes, strong = mag >= 5))
)

# Null sets: random halves (rows split in two at random) of data sets
# without their grouping.
null_sets <- list(
  iris = iris[1:4], crabs = MASS::crabs[4:8], mtcars = mtcars[c(1, 3, 4, 6, 7)],
  airquality = cc(airquality[1:4]), Pima = MASS::Pima.tr[1:7],
  survey = cc(MASS::survey[c("Wr.Hnd", "NW.Hnd", "Height", "Pulse", "Age")]),
  cats = MASS::cats[2:3], Melanoma = MASS::Melanoma[c("time", "age", "thickness")],
  CO2 = as.data.frame(CO2)[c("conc", "uptake")], quakes = quakes[1:3]
)

# The pooled variables of a comparison, in the fit's order of the rows (the
# fit keeps the data of its reported analysis only: the component scores
# when those are reported).
pooled_variables <- function(formula, data) {
  if (identical(formula[[2L]], quote(.))) {
    return(as.matrix(data[setdiff(names(data), all.vars(formula[[3L]]))]))
  }
  stats::model.frame(formula, data)[[1L]]
}

energy_std <- function(x, g) {
  o <- order(g)
  z <- scale(as.matrix(x[o, , drop = FALSE]))
  set.seed(1)
  energy::eqdist.etest(z, as.vector(table(g)), R = 999)$p.value
}

# Every analysis of one fit: the default and the analyses it combines, how
# they were scored, the variable alone with the largest log BF, and the
# analysis whose cells the fit reports. `prob_null` is under the tree
# prior's odds, the statistic the permutation test ranks.
analysis_row <- function(fit) {
  a <- fit$analyses
  # Each variable alone was the analysis "variables" before its rename.
  if (is.null(a$each_variable)) a$each_variable <- a$variables
  each <- a$each_variable$each
  data.frame(
    prob_null = fit$prob_null_prior_odds, log_bf = fit$log_bf,
    lbf_axes = a$axes$log_bf,
    lbf_comp = if (is.null(a$components)) NA_real_ else a$components$log_bf,
    lbf_var = if (is.null(a$each_variable)) NA_real_ else a$each_variable$log_bf,
    lbf_loc = if (is.null(a$location)) NA_real_ else a$location$log_bf,
    best_var = if (is.null(each)) NA_character_ else each$variable[which.max(each$log_bf)],
    lbf_best_var = if (is.null(each)) NA_real_ else max(each$log_bf),
    methods = paste(unique(vapply(a, `[[`, "", "method")), collapse = ","),
    reported = sub("^each_variable$", "variables", fit$reported), stringsAsFactors = FALSE)
}

# One formula under one seed, without permutations.
analyse <- function(formula, data, seed) {
  set.seed(seed)
  fit <- quorvel(formula, data = data, permutations = 0)
  list(fit = fit, row = analysis_row(fit))
}

t0 <- proc.time()[[3]]
cat("Real comparisons: quorvel() with its defaults (permutations = 0) under set.seed(1); P(null) under\n")
cat("the tree prior's odds, log BF of the combination and of its analyses (lbf_loc: the shift in\n")
cat("location); energy test on standardised variables (R = 999)\n\n")
rows <- lapply(names(comparisons), function(nm) {
  f <- comparisons[[nm]][[1]]
  data <- comparisons[[nm]][[2]]
  r <- analyse(f, data, 1)
  mf <- r$fit
  x <- pooled_variables(f, data)
  g <- mf$group
  cbind(comparison = nm, n1 = mf$n[1], n2 = mf$n[2], d = ncol(x), r$row,
        energy_p = energy_std(x, g))
})
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf("\nP(null) < 0.05: %d of %d; log BF > 0: %d; energy p < 0.05: %d\n",
            sum(tab$prob_null < 0.05), nrow(tab), sum(tab$log_bf > 0),
            sum(tab$energy_p < 0.05)))

cat("\nThe four comparisons of issue 14, seeds 1 to 3: P(null), log BF and the\n")
cat("permutation p-value with B = 99\n\n")
# The permutation test of comparisons `names` under each of `seeds`.
permutation_rows <- function(names, seeds, permutations) {
  do.call(rbind, lapply(names, function(nm) do.call(rbind, lapply(seeds, function(s) {
    set.seed(s)
    fit <- quorvel(comparisons[[nm]][[1]], data = comparisons[[nm]][[2]],
                   permutations = permutations)
    data.frame(comparison = nm, seed = s, prob_null = fit$prob_null_prior_odds,
               log_bf = fit$log_bf, p_value = fit$p_value, se = fit$p_value_se)
  }))))
}
issue <- permutation_rows(names(comparisons)[1:4], 1:3, 99)
print(format(issue, digits = 3), row.names = FALSE)

# With B = 99 a p-value moves in steps of 0.01 and carries a Monte Carlo
# error of about 0.02 near 0.05; B = 999 under two seeds tells on which side
# of the energy test's p-value (R = 999) it lies.
cat("\nBoston by chas, birthwt by smoke and the comparisons above whose p-value was 0.04 or more\n")
cat("under a seed, with B = 999, beside the energy test's p-value (R = 999)\n\n")
close <- unique(c("Boston by chas", "birthwt by smoke", issue$comparison[issue$p_value >= 0.04]))
t1 <- proc.time()[[3]]
precise <- permutation_rows(close, 1:2, 999)
precise$energy_p <- tab$energy_p[match(precise$comparison, tab$comparison)]
print(format(precise, digits = 3), row.names = FALSE)
cat(sprintf("(%.0f s for these %d runs of 999 permutations)\n", proc.time()[[3]] - t1,
            nrow(precise)))

cat("\nRandom halves of real data sets (5 per data set), set.seed(1) before each fit\n\n")
halves <- do.call(rbind, lapply(names(null_sets), function(nm) {
  x <- as.matrix(null_sets[[nm]])
  do.call(rbind, lapply(1:5, function(r) {
    set.seed(1000 + r)
    g <- rep(0:1, length.out = nrow(x))[sample(nrow(x))]
    set.seed(1)
    fit <- quorvel(x, group = g, permutations = 0)
    cbind(data.frame(set = nm, rep = r), analysis_row(fit), energy_p = energy_std(x, g))
  }))
}))
summary_halves <- do.call(rbind, lapply(split(halves, halves$set), function(s) data.frame(
  set = s$set[1], min_prob_null = min(s$prob_null), max_log_bf = max(s$log_bf),
  below_0.5 = sum(s$prob_null < 0.5), log_bf_above_0 = sum(s$log_bf > 0),
  energy_below_0.05 = sum(s$energy_p < 0.05))))
print(format(summary_halves, digits = 3), row.names = FALSE)
cat(sprintf("\nAll %d halves: P(null) < 0.5 in %d, < 0.05 in %d; log BF > 0 in %d; energy p < 0.05 in %d\n",
            nrow(halves), sum(halves$prob_null < 0.5), sum(halves$prob_null < 0.05),
            sum(halves$log_bf > 0), sum(halves$energy_p < 0.05)))
cat(sprintf("Run time %.0f s\n", proc.time()[[3]] - t0))
saveRDS(list(comparisons = tab, issue = issue, precise = precise, halves = halves),
        file.path("bench", "realdata.rds"))
