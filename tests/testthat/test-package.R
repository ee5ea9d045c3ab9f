test_that("the package has a citation without warnings", {
  expect_silent(cit <- citation("quorvel"))
  expect_match(format(cit, style = "text"), "quorvel", fixed = TRUE)
  expect_false(grepl("????", format(cit, style = "text"), fixed = TRUE))
})
