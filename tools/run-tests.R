# Runs the whole test suite against the installed package and ends with one
# line "N passed, N failed". Exits non-zero when any test fails or errors.
library(testthat)
library(quorvel)
# Run every test even after many failures, so that the count is complete.
options(testthat.progress.max_fails = .Machine$integer.max)
results <- as.data.frame(test_dir("tests/testthat", package = "quorvel",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
passed <- max(passed, 0)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0 || nrow(results) == 0) 1 else 0)
