# Measures the studies share, sourced by power.R and directions.R.

# How well a score ranks data sets with a difference (`alt`) below null ones
# (`null`), small values speaking against the null: the share of (alt, null)
# pairs ranked right, ties counted half.
auc <- function(alt, null) {
  mean(outer(alt, null, "<") + 0.5 * outer(alt, null, "=="))
}
