one_split <- list(
  children = rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L)),
  counts = rbind(c(4L, 4L), c(3L, 1L), c(1L, 3L)),
  fraction = c(0.5, 0.5, 0.5),
  depth = c(0L, 1L, 1L)
)

call_fixed <- function(desc, prior = engine_prior()) {
  fixed_call(desc$children, desc$counts, desc$fraction, desc$depth, prior)
}

test_that("the result has the documented names, column types and NA kinds", {
  fit <- call_fixed(one_split, engine_prior(precision = 1))
  expect_named(fit, c("log_evidence", "prob_null", "tree"))
  expect_type(fit$log_evidence, "double")
  expect_length(fit$prob_null, 1)
  tree <- fit$tree
  expect_s3_class(tree, "data.frame")
  expect_named(tree, c("node_id", "parent_id", "left", "right", "depth", "variable_id",
                       "cut_unit", "fraction", "n1", "n2", "prob_difference", "effect",
                       "a1", "b1", "a2", "b2", "stop_reason"))
  types <- vapply(tree, typeof, "")
  expect_equal(unname(types), c(rep("integer", 6), "double", "double", "integer", "integer",
                                rep("double", 6), "character"))
  expect_identical(attr(tree, "row.names"), 1:3)
  expect_identical(tree$parent_id, c(0L, 1L, 1L))
  expect_identical(tree$left, c(2L, 0L, 0L))
  # Nothing sets a cut variable or position in a described tree.
  expect_identical(tree$variable_id, c(0L, NA, NA))
  expect_identical(tree$cut_unit, c(0, NA, NA))
  expect_identical(tree$a1[2:3], c(NA_real_, NA_real_))
  expect_equal(unlist(tree[1, c("a1", "b1", "a2", "b2")]), c(a1 = 3.5, b1 = 1.5, a2 = 1.5, b2 = 3.5))
  expect_equal(tree$effect[1], 32 / 15 * tree$prob_difference[1], tolerance = 1e-12)
  expect_gt(tree$prob_difference[1], 0)
})

test_that("the root's emission uses the left child's row, whatever the right one holds", {
  off_centre <- utils::modifyList(one_split, list(fraction = c(0.3, 0.5, 0.5),
                                                  counts = rbind(c(5L, 3L), c(4L, 1L), c(1L, 2L))))
  a <- call_fixed(off_centre)
  b <- off_centre
  b$counts[3, ] <- c(100L, 0L)
  expect_equal(call_fixed(b)$log_evidence, a$log_evidence)
  swapped <- off_centre
  swapped$children[1, ] <- c(3L, 2L)
  expect_false(isTRUE(all.equal(call_fixed(swapped)$log_evidence, a$log_evidence)))
})

test_that("stop reasons follow the split, depth and size of each node", {
  desc <- list(children = rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L)),
               counts = rbind(c(4L, 4L), c(3L, 1L), c(1L, 3L)),
               fraction = rep(0.5, 3), depth = c(0L, 1L, 2L))
  expect_identical(call_fixed(desc, engine_prior(max_depth = 2L))$tree$stop_reason,
                   c("split", "min_node", "max_depth"))
  leaf <- fixed_call(matrix(0L, 1, 2), matrix(c(5L, 7L), 1), 0.5, 0L, engine_prior(max_depth = 0L))
  expect_identical(leaf$tree$stop_reason, "max_depth")
  expect_identical(unlist(leaf$tree[1, 1:5]), c(node_id = 1L, parent_id = 0L, left = 0L,
                                                right = 0L, depth = 0L))
})

test_that("a leaf row shows no children even when its right entry is set", {
  for (right in c(2L, NA)) {
    desc <- list(children = rbind(c(0L, right), c(0L, 0L)), counts = rbind(c(5L, 5L), c(1L, 1L)),
                 fraction = c(0.5, 0.5), depth = c(0L, 1L))
    tree <- call_fixed(desc)$tree
    expect_identical(tree$left, c(0L, 0L))
    expect_identical(tree$right, c(0L, 0L))
    # Row 2 is nobody's child: it is listed but enters neither score.
    expect_identical(tree$parent_id, c(0L, 0L))
    expect_equal(call_fixed(desc)$log_evidence, 0, tolerance = 1e-12)
  }
})

test_that("descriptions are validated in order, the first failure reported", {
  bad <- function(...) utils::modifyList(one_split, list(...))
  cases <- list(
    list(bad(counts = one_split$counts[1:2, ]), "Invalid fixed tree dimensions."),
    list(bad(counts = cbind(one_split$counts, 0L)), "Invalid fixed tree dimensions."),
    list(bad(children = cbind(one_split$children, 0L)), "Invalid fixed tree dimensions."),
    list(bad(fraction = c(0.5, 0.5)), "Invalid fixed tree dimensions."),
    list(bad(depth = c(0L, 1L)), "Invalid fixed tree dimensions."),
    list(bad(depth = c(0L, 1L, 9L)), "Invalid fixed tree depth."),
    list(bad(depth = c(-1L, 1L, 1L)), "Invalid fixed tree depth."),
    list(bad(children = rbind(c(1L, 2L), c(0L, 0L), c(0L, 0L))), "Invalid fixed tree child."),
    list(bad(children = rbind(c(2L, 0L), c(0L, 0L), c(0L, 0L))), "Invalid fixed tree child."),
    list(bad(children = rbind(c(2L, 4L), c(0L, 0L), c(0L, 0L))), "Invalid fixed tree child."),
    list(bad(children = rbind(c(2L, NA), c(0L, 0L), c(0L, 0L))), "Invalid fixed tree child."),
    list(bad(children = rbind(c(2L, 3L), c(1L, 3L), c(0L, 0L))), "Invalid fixed tree child."),
    # A depth error comes before a child error in the same row, and an
    # earlier row's error before a later row's.
    list(bad(children = rbind(c(1L, 1L), c(0L, 0L), c(0L, 0L)), depth = c(0L, 1L, 9L)),
         "Invalid fixed tree child."),
    list(bad(children = rbind(c(2L, 3L), c(1L, 1L), c(0L, 0L)), depth = c(0L, 9L, 1L)),
         "Invalid fixed tree depth."),
    list(bad(counts = matrix(0L, 2, 3), depth = c(0L, 9L, 1L)), "Invalid fixed tree dimensions.")
  )
  for (case in cases) expect_error(call_fixed(case[[1]], engine_prior(max_depth = 2L)),
                                   case[[2]], fixed = TRUE)
  # Prior errors come before anything in the description is read.
  expect_error(call_fixed(cases[[1]][[1]], engine_prior()[-1]),
               "Index out of bounds: [index='max_depth'].", fixed = TRUE)
  accepted <- bad(children = rbind(c(3L, 2L), c(0L, 0L), c(0L, 0L)))
  expect_equal(call_fixed(accepted)$tree$left, c(3L, 0L, 0L))
})

test_that("a description without rows is refused", {
  expect_error(fixed_call(matrix(0L, 0, 2), matrix(0L, 0, 2), numeric(0), integer(0)),
               "Invalid fixed tree: it has no rows.", fixed = TRUE)
})

test_that("arguments are converted like Rcpp converts them", {
  d <- one_split
  as_double <- fixed_call(d$children + 0, d$counts + 0, d$fraction, d$depth + 0)
  expect_identical(as_double, call_fixed(d))

  err <- tryCatch(fixed_call(c(2L, 3L, 0L), d$counts, d$fraction, d$depth), error = identity)
  expect_identical(conditionMessage(err), "Not a matrix.")
  expect_identical(class(err), c("Rcpp::not_a_matrix", "C++Error", "error", "condition"))
  expect_null(err$cppstack)

  expect_error(fixed_call(d$children, d$counts, d$fraction, c("0", "1", "1")),
               "Not compatible with requested type: [type=character; target=integer].",
               fixed = TRUE)
  prior_vector <- unlist(engine_prior())
  expect_identical(fixed_call(d$children, d$counts, d$fraction, d$depth, prior_vector),
                   call_fixed(d))

  own <- tryCatch(fixed_call(d$children, d$counts, d$fraction, c(0L, 1L, 9L)), error = identity)
  expect_identical(class(own), c("Rcpp::exception", "C++Error", "error", "condition"))
})

test_that("only the package's routines are registered, without symbol lookup", {
  routines <- getDLLRegisteredRoutines("quorvel")$.Call
  expect_identical(names(routines),
                   c("_quorvel_qv_smc_cpp", "_quorvel_qv_fixed_cpp", "_quorvel_qv_exact_cpp",
                     "_quorvel_qv_searches_cpp", "_quorvel_qv_exact_tied_cpp",
                     "_quorvel_qv_relabelled_cpp"))
  expect_identical(unname(vapply(routines, function(r) r$numParameters, 0L)),
                   c(4L, 5L, 6L, 5L, 8L, 6L))
  for (kind in c(".C", ".Fortran", ".External")) {
    expect_length(getDLLRegisteredRoutines("quorvel")[[kind]], 0)
  }
  expect_error(.Call("R_init_quorvel", PACKAGE = "quorvel"))
  expect_false(getLoadedDLLs()[["quorvel"]][["dynamicLookup"]])
})

test_that("the exported wrapper scores a node table it was given back", {
  fit <- qv_fixed(one_split$children, one_split$counts, one_split$fraction, one_split$depth,
                  qv_prior(precision = 1))
  again <- qv_fixed(fit$tree, prior = qv_prior(precision = 1))
  expect_equal(again$log_evidence, fit$log_evidence)
  expect_error(qv_fixed(one_split$children, one_split$counts, c(0, 0.5, 0.5), one_split$depth),
               "`fraction` must be strictly between 0 and 1", fixed = TRUE)
})

test_that("a fixed tree must be one tree with depths and counts that add up", {
  ok <- list(children = rbind(c(2, 3), c(4, 5), c(0, 0), c(0, 0), c(0, 0)),
             counts = rbind(c(20, 20), c(12, 8), c(8, 12), c(6, 2), c(6, 6)),
             fraction = rep(0.5, 5), depth = c(0, 1, 1, 2, 2))
  expect_true(is.finite(do.call(qv_fixed, ok)$prob_null))
  edit <- function(...) utils::modifyList(ok, list(...))
  cases <- list(
    list(edit(children = rbind(c(2, 3), c(3, 4), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 3 is a child of rows 1 and 2"),
    list(edit(children = rbind(c(2, 2), c(0, 0), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 1 names row 2 as both children"),
    list(edit(children = rbind(c(2, 3), c(0, 0), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 4 is no row's child"),
    list(edit(children = rbind(c(2, 3), c(0, 5), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 2 has a right child but no left child"),
    list(edit(children = rbind(c(2, 3), c(4, 6), c(0, 0), c(0, 0), c(0, 0))),
         "row 2 names row 6 as a child, but there are 5 rows"),
    list(edit(children = rbind(c(2, 3), c(4, 5), c(2, 1), c(0, 0), c(0, 0))),
         "children must come after their parent"),
    list(edit(depth = c(0, 1, 2, 2, 2)),
         "`depth` of row 3 must be one more than that of its parent, row 1"),
    list(edit(depth = c(1, 2, 2, 3, 3)), "`depth` of row 1, the root, must be 0"),
    list(edit(counts = rbind(c(20, 20), c(12, 8), c(8, 12), c(6, 2), c(6, 5))),
         "`counts` of rows 4 and 5 must add up to those of their parent, row 2"),
    list(edit(counts = rbind(c(2e9, 1e9), c(1e9, 5e8), c(1e9, 5e8), c(5e8, 2e8), c(5e8, 3e8))),
         "`counts` of row 1 must total at most 2147483647"),
    list(edit(depth = c(0, 1, 1, 2, 2.5)), "`depth` must be whole numbers")
  )
  for (case in cases) {
    expect_error(do.call(qv_fixed, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})
