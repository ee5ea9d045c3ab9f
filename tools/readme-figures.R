# Regenerates the figure of the README: where the two sexes of MASS::crabs
# differ in their five measurements. Run from the package's top directory
# with quorvel installed: Rscript tools/readme-figures.R
library(quorvel)
set.seed(1)
fit <- quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = MASS::crabs)
print(fit)
print(qv_importance(fit))
# The difference is found on the principal components: PC1 is size, PC2 the
# rear width against size.
grDevices::png("man/figures/partition.png", width = 700, height = 600, pointsize = 14)
plot(fit, vars = c("PC2", "PC1"), xlab = "PC2: rear width against size (score)",
     ylab = "PC1: size (score)", main = "Crabs: where females (F) and males (M) differ")
grDevices::dev.off()
