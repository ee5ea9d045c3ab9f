# A small real analysis, the one the README shows first: do female and male
# crabs (MASS::crabs) differ in their five carapace measurements, and where?
# Then two random parts of one population (MASS::Pima.tr and MASS::Pima.te),
# where no difference should be found, and a hand-made tree scored exactly.
# `make demo` installs MASS with the other dependencies; without it the demo
# fails rather than skip the analysis it exists to show.
library(quorvel)

crabs <- MASS::crabs
set.seed(1)
by_sex <- quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = crabs)
print(by_sex)
cat("\n")
print(summary(by_sex, n = 3))

# Outside the session's temporary directory, which R removes on exit.
png_file <- Sys.getenv("QUORVEL_DEMO_PNG",
                       file.path(dirname(tempdir()), "quorvel-crabs.png"))
grDevices::png(png_file, width = 700, height = 600, pointsize = 14)
plot(by_sex, vars = c("RW", "CL"), main = "Crabs: females (F) against males (M)")
invisible(grDevices::dev.off())
if (!isTRUE(file.size(png_file) > 0)) stop("the partition picture was not written to ", png_file)
cat("\nPartition picture written to", png_file, "\n\n")

vars <- c("npreg", "glu", "bp", "skin", "bmi", "ped", "age")
set.seed(2)
same <- quorvel(MASS::Pima.tr[, vars], MASS::Pima.te[, vars])
print(same)

# A tree given by hand: row 1 is cut into rows 2 and 3, with the counts of
# each sample in each cell.
children <- rbind(c(2, 3), c(0, 0), c(0, 0))
counts <- rbind(c(40, 40), c(30, 10), c(10, 30))
fit <- qv_fixed(children, counts, fraction = c(0.5, 0.5, 0.5), depth = c(0, 1, 1))
cat("\nFixed tree: log evidence", format(fit$log_evidence), " P(null)", format(fit$prob_null), "\n")
print(fit$tree)
