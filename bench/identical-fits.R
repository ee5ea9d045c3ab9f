# Fits of a fixture table saved for an identical() comparison between two
# builds of the package: the fit, its printed text (print, summary,
# as.htest, tidy, glance) and R's random number state afterwards.
#
#   Rscript bench/identical-fits.R save <library> <file.rds>
#   Rscript bench/identical-fits.R compare <old.rds> <new.rds>
#
# `save` loads quorvel from <library> ("" for the default library paths).

args <- commandArgs(trailingOnly = TRUE)

fixtures <- function() {
  set.seed(11)
  z <- rnorm(300)
  correlated <- cbind(a = z + rnorm(300, sd = 0.3), b = z + rnorm(300, sd = 0.3),
                      c = rnorm(300))
  group <- rep(0:1, each = 150)
  correlated[group == 1, "a"] <- correlated[group == 1, "a"] + 0.4
  counts <- cbind(u = rpois(240, 2), v = rpois(240, 3), w = rbinom(240, 1, 0.4))
  tied_group <- rep(0:1, each = 120)
  counts[tied_group == 1, "u"] <- rpois(120, 3)
  wide <- matrix(rnorm(160 * 12), ncol = 12)
  wide_group <- rep(0:1, each = 80)
  wide[wide_group == 1, 4] <- wide[wide_group == 1, 4] * 2
  one <- rnorm(200)
  one_group <- rep(0:1, each = 100)
  one[one_group == 1] <- one[one_group == 1] + 0.5
  list(
    continuous_all = list(x = correlated, group = group),
    continuous_both = list(x = correlated, group = group, directions = "both"),
    continuous_axes = list(x = correlated, group = group, directions = "axes"),
    continuous_components = list(x = correlated, group = group, directions = "components"),
    tied = list(x = counts, group = tied_group),
    tied_permutations = list(x = counts, group = tied_group, permutations = 9),
    permutations = list(x = correlated, group = group, permutations = 9),
    default_permutations = list(x = correlated[1:80, ], group = group[c(1:40, 151:190)]),
    wide = list(x = wide, group = wide_group),
    one_variable = list(x = one, group = one_group),
    two_samples = list(x = correlated[group == 0, ], y = correlated[group == 1, ]),
    formula = list(x = cbind(Hwt, Bwt) ~ Sex, data = MASS::cats),
    many_groups = list(x = cbind(Sepal.Length, Petal.Width) ~ Species, data = iris,
                       permutations = 4),
    reference = list(x = . ~ Species, data = iris, reference = "setosa"),
    na_drop = list(x = rbind(correlated[1:60, ], c(NA, 1, 1)),
                   group = c(group[c(1:30, 151:180)], 1), na_action = "drop"),
    deep = list(x = correlated, group = group, prior = list(max_depth = 5, eta = 0.01),
                directions = "axes"),
    particles = list(x = correlated, group = group, control = list(particles = 7,
                                                                     keep_particles = TRUE))
  )
}

run_fixture <- function(args) {
  controls <- list(particles = 30)
  if (is.null(args$control)) args$control <- do.call(quorvel::qv_control, controls)
  else args$control <- do.call(quorvel::qv_control, args$control)
  if (!is.null(args$prior)) args$prior <- do.call(quorvel::qv_prior, args$prior)
  set.seed(42)
  warnings <- character(0)
  fit <- withCallingHandlers(do.call(quorvel::quorvel, args), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  seed <- .Random.seed
  text <- list(print = utils::capture.output(print(fit)),
               summary = utils::capture.output(print(summary(fit))),
               tidy = generics::tidy(fit), glance = generics::glance(fit))
  if (inherits(fit, "quorvel")) {
    text$htest <- utils::capture.output(print(quorvel::as.htest(fit)))
    text$importance <- quorvel::qv_importance(fit)
    text$regions <- quorvel::qv_regions(fit)
  }
  fit$call <- NULL
  if (inherits(fit, "quorvel_groups")) fit$fits <- lapply(fit$fits, function(f) {
    f$call <- NULL
    f
  })
  list(fit = fit, text = text, seed = seed, warnings = warnings)
}

if (identical(args[1], "save")) {
  lib <- args[2]
  if (nzchar(lib)) library(quorvel, lib.loc = lib) else library(quorvel)
  out <- lapply(fixtures(), run_fixture)
  saveRDS(out, args[3])
  cat("saved", length(out), "fixtures from quorvel", format(utils::packageVersion("quorvel")),
      "at", find.package("quorvel"), "\n")
} else if (identical(args[1], "compare")) {
  old <- readRDS(args[2])
  new <- readRDS(args[3])
  for (name in union(names(old), names(new))) {
    a <- old[[name]]
    b <- new[[name]]
    parts <- c("fit", "text", "seed", "warnings")
    same <- vapply(parts, function(p) identical(a[[p]], b[[p]]), logical(1))
    cat(sprintf("%-22s %s\n", name, paste(sprintf("%s %s", parts, same), collapse = ", ")))
    if (!same[["fit"]] && !is.null(a$fit) && !is.null(b$fit)) {
      fields <- union(names(a$fit), names(b$fit))
      differ <- fields[!vapply(fields, function(f) identical(a$fit[[f]], b$fit[[f]]), NA)]
      cat("    fit fields that differ:", paste(differ, collapse = ", "), "\n")
    }
    if (!same[["text"]]) {
      fields <- union(names(a$text), names(b$text))
      differ <- fields[!vapply(fields, function(f) identical(a$text[[f]], b$text[[f]]), NA)]
      cat("    text that differs:", paste(differ, collapse = ", "), "\n")
    }
  }
} else {
  stop("usage: identical-fits.R save <library> <file.rds> | compare <old.rds> <new.rds>")
}
