# Runs `code` in a child Rscript that prints "started" before a long call
# and then "interrupted" when the call ends as an R interrupt; interrupts
# the child a second after it started and expects that line.
expect_interrupted <- function(code) {
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code),
                             stdout = "|", stderr = "|")
  on.exit(p$kill(), add = TRUE)
  out <- ""
  deadline <- Sys.time() + 30
  while (!grepl("started", out) && Sys.time() < deadline) {
    p$poll_io(500)
    out <- paste0(out, p$read_output())
  }
  Sys.sleep(1)
  expect_true(p$is_alive())
  p$interrupt()
  p$wait(20000)
  out <- paste0(out, p$read_all_output())
  expect_match(out, "interrupted")
}
