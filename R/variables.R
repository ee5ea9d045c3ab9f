# Each variable's own evidence: for every variable of the data, the Bayes
# factor of a tree on that variable alone, and the interval of that tree
# where the two samples' shares differ most, in data units. A tree on many
# variables spreads its few cuts over them, so on wide data its cells and
# importance name few of the variables that differ; a variable alone is
# scored on its own, by the exact sum over its trees where that is
# affordable (about a millisecond at a few hundred rows), so the table is
# made for every fit, whatever the number of variables; on large data from
# a sample of the rows (see table_rows()).

#' Each variable's own evidence
#'
#' One row per variable of the data, most evidence first: the log Bayes
#' factor of that variable alone against the null, a partition tree on it
#' and a shift of it in location mixed half and half, and the interval of
#' that variable where the two samples differ most, with each sample's
#' share of its observations there.
#'
#' A variable's factor is the mixture of its two alternatives at the
#' weights the fit gives the two kinds, half a partition tree, half a shift
#' (see the sections Directions and The shift in location of [quorvel()]):
#' `log_bf = log((exp(log_bf_tree) + exp(log_bf_location)) / 2)`, the
#' Bayes factor of a fit of that variable alone. So a variable whose
#' samples differ in location ranks by the evidence of all its ranks, not
#' only of the rows on either side of a cut; a variable whose samples
#' differ in another way ranks by its tree (at most `log(2)` below the
#' tree's own factor). On 60 + 60 rows of 2000 log-normal variables, 20 of
#' them shifted, the top 20 held 17.4 of the shifted ones on average
#' over five data sets, against 17.8 for per-variable Wilcoxon tests and
#' 15.8 when the table held the trees alone (`bench/wide.out`); the
#' shifts alone would have ranked 18.2, the trees alone 15.8.
#'
#' The tree's factor is that of the analysis of each variable alone (see the
#' section Directions of [quorvel()]): the exact sum over every tree on the
#' variable where that is affordable (at most 1e4 rows, as
#' `qv_control(method = "auto")` decides), else the searches of
#' [qv_control()], with their Monte Carlo standard error. The shift's is
#' the JZS factor of the variable's normal scores (see [quorvel()]), that
#' of the fit's shift in location where it ran. `quorvel()`
#' computes the table for every fit, also when the variables alone or the
#' shift are not among its analyses (more than 10 variables, `directions`
#' other than `"all"`, large data); it then does not enter the fit's
#' combined Bayes factor. On
#' large data (1e6 values or more, rows times variables), where a tree on
#' each variable on every row would cost as much as the analysis or more,
#' each variable alone (its tree and its shift) is scored on a random
#' sample of a tenth of the rows (at least 1e4, at most 1e5), drawn from
#' each sample in proportion to its size and summed exactly; the column
#' `rows` and the print say how many. Its log Bayes factors are then those
#' of the sample, about its share of what all the rows would give a
#' difference spread over them, and rank the variables
#' as all the rows would but for the faintest differences; the intervals'
#' counts and shares are those of all the rows. At 5e5 + 5e5 rows in 6
#' variables the table takes 0.3 s, and the call 2.9 to 3.1 s against 2.5
#' to 2.7 s without it (`bench/variables-large.out`). Where it searches or samples, it draws
#' from R's generator without moving it, so the fit's other results are
#' those of a call without it.
#'
#' The interval is a cell of the variable's own reported tree (for the
#' exact sum, the most probable cut of each cell; for the searches, the
#' best-scoring tree): of the cells below the whole line, the one where the
#' two samples' shares of their own observations differ most (the
#' shallowest, then the first, of equals). Its bounds lie between distinct
#' values of the pooled data, as the shortest decimal there, with cuts
#' among tied values moved off them as in [qv_cells()]: the interval holds
#' the observations with `lower < value <= upper`, and `n1`, `n2` count
#' them in the data.
#'
#' @param fit A result of [quorvel()].
#' @param n Largest number of variables to return.
#' @return A data frame of class `"qv_variables"`, one row per variable, by
#'   decreasing `log_bf` (then column order):
#'   * `variable`: its name;
#'   * `log_bf`: the log Bayes factor of the variable alone against the
#'     null (positive values favour a difference), the mixture of the next
#'     two;
#'   * `log_bf_tree`, `log_bf_location`: the log Bayes factors of a tree on
#'     the variable and of a shift of it;
#'   * `mc_se`: the Monte Carlo standard error of `log_bf` (0 for the exact
#'     sum; the shift has none);
#'   * `region`: the interval as text, such as `"0.3 < x <= 1.5"`, or
#'     `"all values"` when the variable's tree has no cut;
#'   * `lower`, `upper`: its bounds in data units (`-Inf`, `Inf` where
#'     open);
#'   * `n1`, `n2`: the observations of each sample in it;
#'   * `share1`, `share2`: each sample's share of its own observations in
#'     it;
#'   * `more`: the label of the sample with the larger share there (`NA`
#'     when the shares are equal);
#'   * `rows`: the number of rows `log_bf` was scored on: all the fit's
#'     rows, or on large data those of the sample (the table's attribute
#'     `"sampled"` then holds that number, `rows`, and all the rows, `of`).
#'
#'   `tidy()` of it gives the same columns as a plain data frame, led by
#'   `term` (the variable) and `estimate` (`log_bf`), as [tidy.quorvel()]
#'   names them.
#' @seealso [qv_importance()], which weighs the variables within the fit's
#'   reported analysis.
#' @examples
#' set.seed(4)
#' x <- matrix(rnorm(60 * 30), ncol = 30)
#' y <- matrix(rnorm(60 * 30), ncol = 30)
#' y[, 7] <- y[, 7] + 1.2
#' fit <- quorvel(x, y, permutations = 0)
#' head(qv_variables(fit), 3)
#' tidy(qv_variables(fit, n = 3))
#' @md
#' @export
qv_variables <- function(fit, n = Inf) {
  check_class(fit, "quorvel", "fit", "quorvel")
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    stop_arg("n", "a single non-negative number")
  }
  table <- fit$variables_table
  if (is.null(table)) {
    stop("this fit holds no table of variables (it was made by an earlier version): fit it again",
         call. = FALSE)
  }
  table <- utils::head(table, n)
  rownames(table) <- NULL
  structure(table, class = c("qv_variables", "data.frame"))
}

#' @rdname qv_variables
#' @param x A result of `qv_variables()`.
#' @param ... Not used.
#' @method tidy qv_variables
#' @export
tidy.qv_variables <- function(x, ...) {
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  cbind(data.frame(term = table$variable, estimate = table$log_bf, stringsAsFactors = FALSE),
        table)
}

# "Variables with the most evidence alone: b (log BF 14.6), a (9.2)": the
# first `n` of a table of variables whose factor favours a difference, for
# print, with the rows they were scored on when those are a sample (see
# variables_frame()); NULL when none does.
variables_line <- function(table, n = 3L) {
  if (is.null(table)) return(NULL)
  top <- utils::head(table[is.finite(table$log_bf) & table$log_bf > 0, , drop = FALSE], n)
  if (nrow(top) == 0L) return(NULL)
  factors <- sprintf("%.1f", top$log_bf)
  factors[1L] <- paste("log BF", factors[1L])
  sample <- attr(table, "sampled")
  sampled <- if (is.null(sample)) "" else {
    sprintf(" (on a random %s of the %s rows)", format(sample[["rows"]], big.mark = ","),
            format(sample[["of"]], big.mark = ","))
  }
  sprintf("Variables with the most evidence alone%s: %s (see qv_variables())", sampled,
          paste0(top$variable, " (", factors, ")", collapse = ", "))
}

# ---- the table of a fit ---------------------------------------------------------

# The table of a fit from what its analyses found (`found`, by key): each
# variable's tree from the variables alone when they were analysed, the
# tree on the variables when there is one variable, and otherwise a tree on
# each variable searched here; each variable's shift in location from the
# location analysis when it ran, and otherwise from the normal scores made
# here; on large data both on a sample of the rows (see table_rows()).
# `data`: the pooled data; `mapped`, `ties`: its positions and which
# columns have ties, as map_pooled() gives them, or NULL when the variables
# were not mapped (then each column is mapped alone); `labels`: the two
# samples' names. On large data each column's scratch is collected before
# the next (see collect_garbage()).
variables_table <- function(found, data, mapped, ties, group, prior, control, labels) {
  d <- ncol(data)
  scored <- if (!is.null(found$each_variable)) {
    found$each_variable$each
  } else if (d == 1L && !is.null(found$axes)) {
    found$axes
  }
  trees <- if (!is.null(found$each_variable)) {
    found$each_variable$trees
  } else if (!is.null(scored)) {
    list(found$axes$engine$tree)
  }
  # The rows each variable alone is scored on: all, or a sample of them.
  used <- if (is.null(scored)) table_rows(nrow(data), d) else nrow(data)
  sampled <- used < nrow(data)
  # On a sample the exact sum is summed beyond its usual rows: on one
  # variable it costs about half the searches there (1.7e5 rows: 0.04 s
  # against 0.08 s) and has no Monte Carlo error. Its limit on cells holds.
  exact <- sums_exactly(control, 1L, if (sampled) min(used, exact_max_rows) else used, prior)
  score <- function() {
    rows <- if (sampled) sampled_rows(group, used)
    on_rows <- if (is.null(rows)) group else group[rows]
    shifted <- if (!is.null(found$location)) {
      found$location$each$log_bf
    } else {
      location_factors(normal_scores(if (is.null(rows)) data else data[rows, , drop = FALSE]),
                       on_rows)$each
    }
    column <- function(j) {
      if (!is.null(rows)) {
        m <- map_pooled(data[rows, j, drop = FALSE], on_rows, spans = exact)
        return(list(positions = m$positions, tied = m$ties, x = data[rows, j]))
      }
      if (is.null(mapped)) {
        m <- map_pooled(data[, j, drop = FALSE], group, spans = exact)
        return(list(positions = m$positions, tied = m$ties, x = data[, j]))
      }
      list(positions = unit_columns(mapped, j), tied = ties[j], x = data[, j])
    }
    one <- function(j) {
      at <- column(j)
      alone <- if (is.null(scored)) {
        variable_evidence(at$positions, on_rows, prior, control, exact)
      } else {
        list(log_bf = scored$log_bf[j], mc_se = scored$mc_se[j], tree = trees[[j]])
      }
      region <- variable_region(alone$tree, at$x, at$positions, at$tied, on_rows, prior)
      # The interval's counts are those of every row, sampled or not.
      if (!is.null(rows)) region[3:4] <- column_interval_counts(data, j, region[1:2], group)
      collect_garbage(data, full = FALSE)
      c(alone$log_bf, alone$mc_se, region, shifted[j])
    }
    vapply(seq_len(d), one, numeric(7))
  }
  # The sample and the searches draw from R's generator and put it back.
  out <- if (is.null(scored) && (sampled || !exact)) with_generator_kept(score()) else score()
  variables_frame(colnames(data), out, c(sum(group == 0L), sum(group == 1L)), labels, used)
}

# A variable's evidence in the table: the mixture of its tree and its shift
# in location at the fit's prior weights of the two families (half each,
# see weigh_analyses()), `log((BF_tree + BF_location) / 2)`, and the Monte
# Carlo standard error of that log factor, the tree's share of it times
# the tree's own (the shift has none).
variable_mixture <- function(tree, location, tree_se) {
  top <- pmax(tree, location)
  log_bf <- top + log((exp(tree - top) + exp(location - top)) / 2)
  list(log_bf = log_bf, mc_se = exp(tree - log_bf) / 2 * tree_se)
}

# How many rows each variable alone is scored on, of `n` rows in `d`
# variables: all of them below large data, and on large data a tenth of
# them, but no fewer than the exact sum takes and no more than
# `table_most_rows` (or all, when fewer). A tree on each variable on every
# row would cost as much as the analysis or more (1e6 rows in 6 variables:
# 2.4 s summed exactly, the call without the table 2.5 s); on a tenth the
# table takes 0.3 s and the call 2.9 to 3.1 s, and its factors keep about a
# tenth of the evidence (bench/variables-large.out). Beyond 1e6 rows a
# tenth would grow with the data while 1e5 rows already rank the variables
# of that study as all the rows do.
table_rows <- function(n, d) {
  if (as.numeric(n) * d < large_data_values) return(n)
  as.integer(min(n, max(exact_max_rows, min(table_most_rows, ceiling(n * table_row_share)))))
}

table_row_share <- 0.1
table_most_rows <- 1e5

# `m` rows drawn at random from each sample in proportion to its size (the
# second takes what rounding leaves), in their order in the data.
sampled_rows <- function(group, m) {
  first <- which(group == 0L)
  second <- which(group == 1L)
  m1 <- round(as.numeric(m) * length(first) / length(group))
  sort(c(first[sample.int(length(first), m1)], second[sample.int(length(second), m - m1)]))
}

# Each sample's count of the values `x` in lower < x <= upper (`bounds`).
interval_counts <- function(x, bounds, group) {
  inside <- x > bounds[1L] & x <= bounds[2L]
  n2 <- sum(group[inside])                            # group is 0/1
  c(sum(inside) - n2, n2)
}

# interval_counts() of column `j` of `data`, a block of rows at a time: on
# large data that costs no copy of the column and keeps the scratch small.
column_interval_counts <- function(data, j, bounds, group) {
  blocks <- row_blocks(nrow(data))
  counts <- c(0L, 0L)
  for (b in seq_along(blocks$from)) {
    rows <- blocks$from[b]:blocks$to[b]
    counts <- counts + interval_counts(data[rows, j], bounds, group[rows])
    block_done(b)
  }
  counts
}

# The evidence of a tree on one variable (positions `unit`, one column),
# summed `exact`ly or searched, without what only a fit's reported tree
# needs (its importance and its null probability alone): `log_bf`, `mc_se`
# and the reported `tree`.
variable_evidence <- function(unit, group, prior, control, exact) {
  if (exact) {
    summed <- exact_evidence(unit, group, prior)
    return(list(log_bf = summed$log_bf, mc_se = 0, tree = summed$tree))
  }
  searched <- searches_evidence(unit, group, prior, control)
  list(log_bf = searched$log_bf, mc_se = searched$mc_se, tree = searched$engine$tree)
}

# The interval of a variable's tree where the two samples' shares differ
# most, in data units, and each sample's count there from the data:
# c(lower, upper, n1, n2). `tree`: a node table on the variable's positions
# `unit` (its cuts on any column number); `x`: the variable's pooled
# values; `tied`: whether they have ties, whose cuts are first moved off
# them (see settle_tied_cuts()).
variable_region <- function(tree, x, unit, tied, group, prior) {
  column <- matrix(x, ncol = 1L)
  sorted <- pooled_sorted(column, unit, 1L)
  mapping <- positions_mapping(column, unit, mapping = list(sorted = list(sorted)))
  if (tied) {
    tree$variable_id[is_split(tree)] <- 1L
    tree <- settle_tied_cuts(tree, mapping, unit, group, prior)$tree
  }
  # A plain list reads its columns faster than a data frame, once per variable.
  nodes <- unclass(tree)
  bounds <- cell_interval(nodes, widest_cell(nodes, sum(group == 0L), sum(group == 1L)))
  cuts <- data_cuts(sorted, bounds)
  c(cuts, interval_counts(x, cuts, group))
}

# The node of a tree (a node table, or its columns as a list) below its
# root whose cell holds the most different shares of the two samples' `n1`
# and `n2` rows (the shallowest, then the first, of equals); the root when
# the tree has no cut.
widest_cell <- function(tree, n1, n2) {
  if (length(tree$n1) == 1L) return(1L)
  # A sample without rows (pairs whose signs all agree) has no share to compare.
  gap <- abs(tree$n1 / max(n1, 1) - tree$n2 / max(n2, 1))
  gap[1L] <- -Inf
  top <- which(gap == max(gap))
  top[which.min(tree$depth[top])]
}

# The bounds on the unit scale of node k's cell in a tree on one variable
# (as for widest_cell()): each ancestor's cut bounds it from above (on its
# left) or below.
cell_interval <- function(tree, k) {
  parents <- tree$parent_id
  left <- tree$left
  cut <- tree$cut_unit
  lo <- 0
  hi <- 1
  child <- k
  parent <- parents[k]
  while (parent > 0L) {
    if (left[parent] == child) hi <- min(hi, cut[parent]) else lo <- max(lo, cut[parent])
    child <- parent
    parent <- parents[parent]
  }
  c(lo, hi)
}

# The table from one column of `rows` per variable (the tree's log_bf and
# mc_se, lower, upper, n1, n2, the shift's log_bf), most evidence first;
# `n` holds the two samples' sizes and `scored` the number of rows the
# factors come from: in the column `rows`, and where they are a sample, in
# the attribute "sampled" with the number of all rows (`of`).
variables_frame <- function(variables, rows, n, labels, scored = sum(n)) {
  share1 <- rows[5L, ] / n[1L]
  share2 <- rows[6L, ] / n[2L]
  both <- variable_mixture(rows[1L, ], rows[7L, ], rows[2L, ])
  out <- data.frame(
    variable = variables,
    log_bf = both$log_bf,
    log_bf_tree = rows[1L, ],
    log_bf_location = rows[7L, ],
    mc_se = both$mc_se,
    region = interval_text(variables, rows[3L, ], rows[4L, ]),
    lower = rows[3L, ],
    upper = rows[4L, ],
    n1 = as.integer(rows[5L, ]),
    n2 = as.integer(rows[6L, ]),
    share1 = share1,
    share2 = share2,
    more = ifelse(share1 > share2, labels[1L], ifelse(share2 > share1, labels[2L], NA_character_)),
    rows = rep(as.integer(scored), length(variables)),
    stringsAsFactors = FALSE
  )
  out <- out[order(-out$log_bf, seq_len(nrow(out))), , drop = FALSE]
  rownames(out) <- NULL
  if (scored < sum(n)) attr(out, "sampled") <- c(rows = as.integer(scored), of = as.integer(sum(n)))
  out
}

# "0.3 < x <= 1.5", "x > 0.3", "x <= 1.5" or "all values", each bound with
# every digit it was given (see format_value()).
interval_text <- function(variables, lower, upper) {
  lo <- is.finite(lower)
  up <- is.finite(upper)
  text <- rep("all values", length(variables))
  both <- lo & up
  text[both] <- paste0(format_value(lower[both]), " < ", variables[both], " <= ",
                       format_value(upper[both]))
  text[lo & !up] <- paste0(variables[lo & !up], " > ", format_value(lower[lo & !up]))
  text[up & !lo] <- paste0(variables[up & !lo], " <= ", format_value(upper[up & !lo]))
  text
}
