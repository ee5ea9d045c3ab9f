# The samples of quorvel(formula, data): the formula's sides read as the
# variables, the grouping and the strata (`cbind(a, b) ~ g | block`), the
# model frame that evaluates them, and the samples built from that frame.

# The model frame's formula: every variable, the grouping and the strata as
# terms of one right side, so that each column keeps its own type (cbind()
# would turn a factor into its codes) and `subset` and `na.action` act on
# all of them.
frame_formula <- function(variables, group_term, env, strata_term = NULL) {
  rhs <- Reduce(function(a, b) call("+", a, b), frame_terms(variables, group_term, strata_term))
  stats::as.formula(call("~", rhs), env = env)
}

# Calls among the variables are wrapped in I() so that `a - b` is a variable,
# not formula algebra; then the grouping, and the strata last.
frame_terms <- function(variables, group_term, strata_term = NULL) {
  c(lapply(unname(variables), function(e) if (is.call(e)) call("I", e) else e),
    list(group_term), if (!is.null(strata_term)) list(strata_term))
}

# The frame's column of each variable, of the grouping and of the strata
# (NULL without): the frame holds each distinct term once, in the order of
# the formula.
frame_columns <- function(variables, group_term, strata_term = NULL) {
  keys <- vapply(frame_terms(variables, group_term, strata_term), deparse1, "")
  at <- match(keys, unique(keys))
  k <- length(variables)
  list(variables = at[seq_len(k)], group = at[k + 1L],
       strata = if (!is.null(strata_term)) at[k + 2L])
}

# The samples of quorvel(formula, data) from the model frame of
# frame_formula(); `dotted`: the left side was `.`; `strata_term`: the
# strata's term of the frame (see formula_strata()), NULL without, and
# `strata_arg` how errors name them.
formula_samples <- function(frame, variables, group_term, dotted = FALSE, strata_term = NULL,
                            strata_arg = NULL) {
  at <- frame_columns(variables, group_term, strata_term)
  columns <- lapply(frame[at$variables], function(col) {
    oldClass(col) <- setdiff(oldClass(col), "AsIs")
    col
  })
  names(columns) <- names(variables)
  numeric <- vapply(columns, is_numeric_column, logical(1))
  if (!all(numeric)) refuse_non_numeric(names(variables), numeric, group_term, dotted)
  values <- do.call(cbind, c(list(matrix(numeric(0), nrow(frame), 0L)), Map(function(col, name) {
    if (is.null(dim(col))) return(matrix(col, ncol = 1L, dimnames = list(NULL, name)))
    col <- as.matrix(col)
    if (is.null(colnames(col))) colnames(col) <- paste0(name, seq_len(ncol(col)))
    col
  }, columns, names(variables))))
  group_name <- deparse_arg(group_term, "group")
  samples <- grouped_sample(values, frame[[at$group]], group_name,
                            data_arg = "the formula's variables",
                            group_arg = sprintf("the grouping `%s`", group_name))
  if (is.null(strata_term)) return(samples)
  with_strata(samples, frame[[at$strata]], strata_arg, "the formula's variables")
}

# Like the default method, the formula refuses factors, logicals and text
# rather than analysing their codes. With `.` the numeric columns are named
# so that the user can pick them.
refuse_non_numeric <- function(names, numeric, group_term, dotted) {
  hint <- if (dotted && any(numeric)) {
    sprintf("; name the numeric ones, as in `cbind(%s) ~ %s`",
            paste(names[numeric], collapse = ", "), deparse_arg(group_term, "g"))
  } else {
    ""
  }
  stop(sprintf("the formula's variables must be numeric; not numeric: %s%s",
               paste0("`", names[!numeric], "`", collapse = ", "), hint), call. = FALSE)
}

# Rows that the formula's `na.action` removed, counted per sample like those
# dropped by `na_action = "drop"`: `group` is the grouping of the frame
# before removal, `omitted` the positions removed. A row whose group is
# missing, or left no other row, counts as having no group.
count_omitted <- function(samples, group, omitted) {
  if (is.factor(group)) group <- as.character(group)
  codes <- match(as.character(group[omitted]), samples$levels)
  samples$omitted <- c(tabulate(codes, nbins = length(samples$labels)), sum(is.na(codes)))
  samples
}

# The one grouping term on the right of the formula, before the strata of
# `g | block`.
formula_group <- function(formula) {
  rhs <- formula[[3L]]
  if (is_bar(rhs)) rhs <- rhs[[2L]]
  terms <- attr(stats::terms(stats::as.formula(call("~", rhs))), "term.labels")
  if (identical(rhs, quote(.)) || length(terms) != 1L) {
    stop(sprintf("the right side of the formula must be one grouping variable, as in `y ~ g`, not `%s`",
                 deparse_arg(rhs, "...")), call. = FALSE)
  }
  rhs
}

is_bar <- function(e) is.call(e) && identical(e[[1L]], as.name("|"))

# The strata of `g | block`: the frame's term that evaluates them (`term`)
# and how errors name them (`arg`), or NULL for a formula without `|`. The
# block is one variable, a call that makes one (`interaction(animal,
# dose)`), or an interaction written `animal:dose`, made one factor by
# interaction().
formula_strata <- function(formula) {
  rhs <- formula[[3L]]
  if (!is_bar(rhs)) return(NULL)
  block <- rhs[[3L]]
  crossed <- function(e) is.call(e) && identical(e[[1L]], as.name(":"))
  algebra <- c("+", "-", "*", "/", "^", "|", "%in%", "~")
  if (is.call(block) && is.name(block[[1L]]) && as.character(block[[1L]]) %in% algebra) {
    stop(sprintf(paste("the strata after `|` must be one variable or an interaction such as",
                       "`a:b`, not `%s`"), deparse_arg(block, "...")), call. = FALSE)
  }
  term <- block
  if (crossed(block)) {
    parts <- list()
    todo <- list(block)
    while (length(todo) > 0L) {
      e <- todo[[1L]]
      todo <- todo[-1L]
      if (crossed(e)) todo <- c(list(e[[2L]], e[[3L]]), todo) else parts <- c(parts, list(e))
    }
    term <- as.call(c(list(quote(interaction)), parts, list(drop = TRUE, sep = ":")))
  }
  list(term = term, arg = sprintf("the strata `%s`", deparse_arg(block, "strata")))
}

# The variables of the left side as a list of expressions named as the
# columns will be: `a + b` and `cbind(a, b)` list their terms, named by the
# expression as written ("log(mpg)") or by cbind()'s argument names; `.`
# takes every column of `data` that the right side (grouping, strata) does
# not use.
formula_variables <- function(lhs, data, rhs) {
  if (identical(lhs, quote(.))) {
    if (is.null(data)) stop_arg("data", "a data frame when the formula has `.` on the left")
    vars <- setdiff(names(data), all.vars(rhs))
    return(stats::setNames(lapply(vars, as.name), vars))
  }
  exprs <- if (is.call(lhs) && identical(lhs[[1L]], as.name("+"))) {
    terms <- attr(stats::terms(stats::as.formula(call("~", lhs))), "term.labels")
    lapply(terms, str2lang)
  } else if (is.call(lhs) && identical(lhs[[1L]], as.name("cbind"))) {
    as.list(lhs)[-1L]
  } else {
    list(lhs)
  }
  given <- names(exprs)
  if (is.null(given)) given <- rep("", length(exprs))
  written <- vapply(exprs, function(e) {
    if (is.name(e)) as.character(e) else paste(deparse(e, width.cutoff = 500L), collapse = " ")
  }, "")
  stats::setNames(exprs, ifelse(nzchar(given), given, written))
}
