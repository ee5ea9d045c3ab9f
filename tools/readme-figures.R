# Regenerates the first analysis of the README: where the two sexes of
# MASS::crabs differ in their five measurements. Run from the package's top
# directory with quorvel installed: Rscript tools/readme-figures.R
# It prints the answer the README shows (paste it there when it changes) and
# writes the README's picture, man/figures/partition.png.
library(quorvel)
set.seed(1)
fit <- quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = MASS::crabs)
print(fit)
# The difference is found on the principal components (PC2 is the rear width
# against size); the picture draws the crabs in two of their own
# measurements, each marked with the cell it falls in.
grDevices::png("man/figures/partition.png", width = 700, height = 600, pointsize = 14)
plot(fit, vars = c("RW", "CL"), xlab = "RW: rear width (mm)", ylab = "CL: carapace length (mm)",
     main = "Crabs: where females (F) and males (M) differ")
invisible(grDevices::dev.off())
