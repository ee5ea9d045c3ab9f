#' quorvel: Bayesian two-sample comparison on partition trees
#'
#' Compares two samples of multivariate observations. [quorvel()] answers
#' whether the samples come from one distribution (the posterior probability
#' of the null and the log evidence) and where they differ (the cells of a
#' partition tree with their posterior probability of a difference and an
#' effect size). [qv_fixed()] scores a partition given by hand and
#' [qv_search()] runs the tree search on data already on the unit scale.
#'
#' @md
#' @keywords internal
#' @docType package
#' @name quorvel-package
#' @aliases quorvel-package
#' @useDynLib quorvel, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
