# Regenerates the figure of the README: where the two sexes of MASS::crabs
# differ in their five measurements. Run from the package's top directory
# with quorvel installed: Rscript tools/readme-figures.R
library(quorvel)
set.seed(1)
fit <- quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = MASS::crabs,
               prior = qv_prior(max_depth = 8, precision = 2, eta = 0.02))
print(fit)
print(qv_importance(fit))
grDevices::png("man/figures/partition.png", width = 700, height = 600, pointsize = 14)
plot(fit, vars = c("RW", "CL"), xlab = "rear width RW (mm)", ylab = "carapace length CL (mm)",
     main = "Crabs: where females (F) and males (M) differ")
grDevices::dev.off()
