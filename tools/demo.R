# A small real analysis: score a hand-made tree, then search one.
library(quorvel)
children <- rbind(c(2, 3), c(0, 0), c(0, 0))
counts <- rbind(c(40, 40), c(30, 10), c(10, 30))
fit <- qv_fixed(children, counts, fraction = c(0.5, 0.5, 0.5), depth = c(0, 1, 1))
cat("Fixed tree: log evidence", format(fit$log_evidence), " P(null)", format(fit$prob_null), "\n")
print(fit$tree)

# A two-sample comparison on real data: the carapace measurements of female
# and male crabs (MASS::crabs), then two random halves of one population
# (MASS::Pima.tr and MASS::Pima.te), where no difference should be found.
if (requireNamespace("MASS", quietly = TRUE)) {
  crabs <- MASS::crabs
  set.seed(1)
  # The sexes differ in shape among crabs of one size, a difference that
  # needs deeper cells than the defaults allow (see the README).
  by_sex <- quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = crabs,
                    prior = qv_prior(max_depth = 8, precision = 2, eta = 0.02))
  print(summary(by_sex, n = 3))
  # Outside the session's temporary directory, which R removes on exit.
  png_file <- Sys.getenv("QUORVEL_DEMO_PNG",
                         file.path(dirname(tempdir()), "quorvel-crabs.png"))
  grDevices::png(png_file, width = 800, height = 700)
  plot(by_sex, vars = c("RW", "CL"),
       main = "Crabs: females (F) against males (M)")
  grDevices::dev.off()
  cat("\nPartition picture written to", png_file, "\n\n")

  vars <- c("npreg", "glu", "bp", "skin", "bmi", "ped", "age")
  set.seed(2)
  same <- quorvel(MASS::Pima.tr[, vars], MASS::Pima.te[, vars])
  print(same)
} else {
  cat("Package MASS is not installed: skipping the two-sample examples\n")
}
