# What a partition plot in the data's own variables needs from a fit whose
# cells lie on principal components: the data's values, rebuilt from the
# scores, the leaf each observation falls in, and the cuts as lines in the
# plane of two variables.

# The values of data variable `v` rebuilt from the component scores: the
# fit keeps the scores only, so that large data are not held twice. The
# standardised data are the scores times the transposed loadings, exact up
# to rounding when no component was left out. One left out for carrying no
# variance (see pooled_components()) has a standard deviation below 1e-5 of
# the largest component's, and the rebuilt data miss only its part.
data_values <- function(components, scores, v) {
  z <- drop(scores %*% components$loadings[v, ])
  z * components$scale[[v]] + components$center[[v]]
}

# The leaf of the node table `cells` that each row of `data` (the space the
# tree was cut on) falls in. A row at or below a cut goes left; the cuts in
# data units split the data exactly as the search did (see unit_cells()).
row_leaves <- function(cells, data) {
  leaf <- rep(1L, nrow(data))
  # Children come after their parent, so one pass in node order settles
  # every row.
  for (i in which(is_split(cells))) {
    here <- which(leaf == i)
    below <- data[here, cells$variable_id[i]] <= cells$cut[i]
    leaf[here] <- ifelse(below, cells$left[i], cells$right[i])
  }
  leaf
}

# A component whose loadings on the variables not drawn are all below this is
# a line in the plane of the two drawn: those variables move it by 1e-8 of
# their standardised values at most.
line_loading <- 1e-8

# Each cut of the tree as the segment of its line a x + b y + c = cut that
# lies in its cell and in the window `usr` (x from usr[1] to usr[2], y from
# usr[3] to usr[4]), x and y the values of the data variables `vars`: a data
# frame of `node` (a split node) and the ends `x0`, `y0`, `x1`, `y1` of its
# segment, NA where the line misses the cell in the window. NULL when a
# component the tree cuts on involves another variable, so that its cuts are
# no lines in this plane.
cut_segments <- function(cells, components, vars, usr) {
  split <- which(is_split(cells))
  l <- components$loadings
  k <- unique(cells$variable_id[split])
  others <- setdiff(rownames(l), vars)
  if (length(others) > 0L && any(abs(l[others, k]) > line_loading)) return(NULL)
  # Component k in the plane: a x + b y + c.
  a <- l[vars[1], ] / components$scale[[vars[1]]]
  b <- l[vars[2], ] / components$scale[[vars[2]]]
  c0 <- -(a * components$center[[vars[1]]] + b * components$center[[vars[2]]])
  polygon <- vector("list", nrow(cells))
  polygon[[1]] <- cbind(usr[c(1, 2, 2, 1)], usr[c(3, 3, 4, 4)])
  ends <- matrix(NA_real_, length(split), 4L)
  for (s in seq_along(split)) {
    i <- split[s]
    v <- cells$variable_id[i]
    t <- cells$cut[i] - c0[v]
    ends[s, ] <- line_in_polygon(polygon[[i]], a[v], b[v], t)
    polygon[[cells$left[i]]] <- clip_half_plane(polygon[[i]], a[v], b[v], t)
    polygon[[cells$right[i]]] <- clip_half_plane(polygon[[i]], -a[v], -b[v], -t)
  }
  data.frame(node = split, x0 = ends[, 1], y0 = ends[, 2], x1 = ends[, 3], y1 = ends[, 4])
}

# The part of convex polygon `p` (vertices as rows, in order) where
# a x + b y <= t.
clip_half_plane <- function(p, a, b, t) {
  m <- nrow(p)
  if (m == 0L) return(p)
  s <- p[, 1] * a + p[, 2] * b - t
  out <- list()
  for (i in seq_len(m)) {
    nxt <- i %% m + 1L
    if (s[i] <= 0) out[[length(out) + 1L]] <- p[i, ]
    if ((s[i] < 0 && s[nxt] > 0) || (s[i] > 0 && s[nxt] < 0)) {
      out[[length(out) + 1L]] <- p[i, ] + s[i] / (s[i] - s[nxt]) * (p[nxt, ] - p[i, ])
    }
  }
  if (length(out) == 0L) return(matrix(numeric(0), 0L, 2L))
  do.call(rbind, out)
}

# The ends (x0, y0, x1, y1) of the segment of the line a x + b y = t inside
# convex polygon `p`, NA when the line misses it.
line_in_polygon <- function(p, a, b, t) {
  m <- nrow(p)
  if (m < 2L || !is.finite(t)) return(rep(NA_real_, 4L))
  s <- p[, 1] * a + p[, 2] * b - t
  hits <- list()
  for (i in seq_len(m)) {
    nxt <- i %% m + 1L
    if (s[i] == 0) hits[[length(hits) + 1L]] <- p[i, ]
    if ((s[i] < 0 && s[nxt] > 0) || (s[i] > 0 && s[nxt] < 0)) {
      hits[[length(hits) + 1L]] <- p[i, ] + s[i] / (s[i] - s[nxt]) * (p[nxt, ] - p[i, ])
    }
  }
  if (length(hits) < 2L) return(rep(NA_real_, 4L))
  h <- do.call(rbind, hits)
  # The two extreme crossings along the line's direction.
  along <- h[, 1] * -b + h[, 2] * a
  c(h[which.min(along), ], h[which.max(along), ])
}
