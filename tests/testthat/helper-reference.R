# A slow, direct R version of the tree search, used to replay small searches
# and compare every number with the engine's. Trees are lists of node
# columns; a particle holds the id of its tree, so shared trees are explicit.

ref_lse <- function(u) {
  m <- max(u)
  if (m == -Inf) return(-Inf)
  log(sum(exp(u - m))) + m
}

ref_lsev <- function(w) {
  m <- max(w)
  if (!is.finite(m)) stop("Non-finite particle or proposal weights.")
  log(sum(exp(w - m))) + m
}

ref_table <- function(prior, depth) {
  g <- prior$gamma
  p <- prior$prune
  u <- prior$beta^(-depth)
  v <- 2^(-depth)
  rbind(log(c((1 - p) * u * g, (1 - u * g) * (1 - p), p)),
        log(c((1 - p) * g * v, (1 - g * v) * (1 - p), p)),
        c(-Inf, -Inf, 0))
}

ref_emission <- function(a, b, c, d, x, prior) {
  k <- prior$precision
  A <- k * x
  B <- (1 - x) * k
  l0 <- lbeta(A, B)
  g <- -(a + b) * log(x) - (c + d - a - b) * log1p(-x)
  differ <- lbeta(a + A, c + B - a) + lbeta(A + b, B + d - b) - 2 * l0 + g
  same <- lbeta(a + A + b, c + B + d - a - b) - l0 + g
  c(differ, same, same)
}

ref_message <- function(inside, depth, prior) {
  t <- ref_table(prior, depth)
  vapply(1:3, function(k) ref_lse(t[k, ] + inside), 0)
}

# Inside and message vectors of every node, children before parents.
ref_messages <- function(tree, prior) {
  n <- length(tree$parent)
  inside <- matrix(0, n, 3)
  msg <- matrix(0, n, 3)
  for (i in n:1) {
    inside[i, ] <- tree$emission[i, ]
    if (tree$left[i] >= 0) {
      inside[i, ] <- inside[i, ] + msg[tree$left[i] + 1, ] + msg[tree$right[i] + 1, ]
    }
    msg[i, ] <- ref_message(inside[i, ], tree$depth[i], prior)
  }
  list(inside = inside, message = msg)
}

ref_root_prior <- function(prior) {
  log(c((1 - prior$prune) * prior$gamma, (1 - prior$gamma) * (1 - prior$prune), prior$prune))
}

ref_outside <- function(tree, v, prior, msg) {
  o <- ref_root_prior(prior)
  path <- integer(0)
  c <- v
  while (tree$parent[c + 1] >= 0) {
    path <- c(path, c)
    c <- tree$parent[c + 1]
  }
  for (c in rev(path)) {
    p <- tree$parent[c + 1]
    sib <- if (tree$left[p + 1] == c) tree$right[p + 1] else tree$left[p + 1]
    t <- o + tree$emission[p + 1, ] + msg$message[sib + 1, ]
    t <- t - ref_lse(t)
    tab <- ref_table(prior, tree$depth[c + 1])
    o <- vapply(1:3, function(j) ref_lse(tab[, j] + t), 0)
  }
  o - ref_lse(o)
}

ref_null <- function(tree, prior, msg) {
  n <- length(tree$parent)
  restricted <- matrix(0, n, 3)
  r0 <- c(0, 0, 0)
  for (i in n:1) {
    r <- c(0, 0, 0)
    if (tree$left[i] >= 0) {
      l <- restricted[tree$left[i] + 1, ]
      rr <- restricted[tree$right[i] + 1, ]
      r <- c(-Inf, l[2:3] + tree$emission[i, 2:3] + rr[2:3])
    }
    restricted[i, ] <- ref_message(r, tree$depth[i], prior)
    if (i == 1) r0 <- r
  }
  rp <- ref_root_prior(prior)
  p <- exp(ref_lse(r0 + rp) - ref_lse(msg$inside[1, ] + rp))
  if (is.na(p) || p >= 1) 1 else p
}

ref_bounds <- function(tree, v, d) {
  lo <- rep(0, d)
  hi <- rep(1, d)
  c <- v
  while (tree$parent[c + 1] >= 0) {
    p <- tree$parent[c + 1]
    j <- tree$variable[p + 1] + 1
    if (tree$left[p + 1] == c) hi[j] <- min(tree$cut[p + 1], hi[j]) else lo[j] <- max(tree$cut[p + 1], lo[j])
    c <- p
  }
  list(lo = lo, hi = hi)
}

# With `spans` (a matrix of the spans of tied values: column, lo, hi,
# below; see with_spans()), a cut in a span goes to its nearer edge inside
# the cell, `hi` or `below` (the other where the nearer is not inside, none
# where neither is), with the share of the cell left of it, to the nearest
# k / 256, as its fraction; the prior is shared among the cuts that remain,
# and a node without any is passed over.
ref_propose <- function(tree, x, group, prior, spans = NULL) {
  G <- prior$split_grid
  d <- ncol(x)
  n_nodes <- length(tree$parent)
  repeat {
    chosen <- -1
    while (tree$cursor < n_nodes) {
      i <- tree$cursor + 1
      if (tree$depth[i] < prior$max_depth && tree$n1[i] + tree$n2[i] >= prior$min_node) {
        b <- ref_bounds(tree, tree$cursor, d)
        if (all((4 * G + 4) * 2^-52 < b$hi - b$lo)) {
          chosen <- tree$cursor
          break
        }
        tree$precision_stop[i] <- TRUE
      }
      tree$cursor <- tree$cursor + 1
    }
    if (chosen < 0) return(list(tree = tree, node = -1))
    i <- chosen + 1
    n <- tree$n1[i] + tree$n2[i]
    f <- (1:G) / (G + 1)
    raw <- abs(f - 0.5) * (n * -prior$eta)
    lp <- raw - (log(d) + ref_lsev(raw))
    mid <- (G - 1) %/% 2 + 1
    parent <- tree$parent[i]
    if (prior$midpoint_spike && parent >= 0 && tree$midpoint[parent + 1]) {
      lp <- rep(-Inf, G)
      lp[mid] <- -log(d)
    }
    offered <- list()
    for (v in seq_len(d)) {
      cuts <- f * (b$hi[v] - b$lo[v]) + b$lo[v]
      for (j in seq_len(G)) {
        if (lp[j] == -Inf) next
        cut <- cuts[j]
        fraction <- f[j]
        span <- if (!is.null(spans)) {
          which(spans[, 1] == v & spans[, 2] <= cut & cut < spans[, 3])
        }
        if (length(span) > 0L) {
          up <- spans[span, 3]
          down <- spans[span, 4]
          edges <- if (up - cut <= cut - down) c(up, down) else c(down, up)
          edges <- edges[edges > b$lo[v] & edges < b$hi[v]]
          if (length(edges) == 0L) next
          cut <- edges[1]
          share <- (cut - b$lo[v]) / (b$hi[v] - b$lo[v])
          fraction <- min(max(round(share * 256), 1), 255) / 256
        }
        offered[[length(offered) + 1]] <- list(v = v, j = j, cut = cut, fraction = fraction,
                                               lp = lp[j])
      }
    }
    if (length(offered) > 0L) break
    tree$cursor <- tree$cursor + 1
  }
  lps <- vapply(offered, `[[`, 0, "lp")
  if (length(offered) < d * sum(lp > -Inf)) lps <- lps - ref_lsev(lps)
  msg <- ref_messages(tree, prior)
  out <- ref_outside(tree, chosen, prior, msg)
  rows <- tree$members[[i]]
  cands <- list()
  w <- numeric(0)
  for (k in seq_along(offered)) {
    o <- offered[[k]]
    below <- rows[x[rows + 1, o$v] <= o$cut]
    l1 <- sum(group[below + 1] == 0)
    l2 <- length(below) - l1
    em <- ref_emission(l1, l2, tree$n1[i], tree$n2[i], o$fraction, prior)
    cands[[length(cands) + 1]] <- list(variable = o$v - 1, l1 = l1, l2 = l2, mid = o$j == mid,
                                       fraction = o$fraction, cut = o$cut, log_prior = lps[k],
                                       emission = em)
    w <- c(w, lps[k] + ref_lse(out + em))
  }
  total <- ref_lsev(w)
  cum <- cumsum(exp(w - total))
  cum[length(cum)] <- 1
  list(tree = tree, node = chosen, candidates = cands, log_total = total, cumulative = cum)
}

ref_split <- function(tree, proposal, k, x) {
  cand <- proposal$candidates[[k]]
  i <- proposal$node + 1
  m <- length(tree$parent)
  rows <- tree$members[[i]]
  left_rows <- rows[cand$cut >= x[rows + 1, cand$variable + 1]]
  stopifnot(length(left_rows) == cand$l1 + cand$l2)
  tree$left[i] <- m
  tree$right[i] <- m + 1
  tree$variable[i] <- cand$variable
  tree$cut[i] <- cand$cut
  tree$fraction[i] <- cand$fraction
  tree$midpoint[i] <- cand$mid
  tree$emission[i, ] <- cand$emission
  tree$members[i] <- list(NULL)
  add <- function(tree, n1, n2, members) {
    tree$parent <- c(tree$parent, i - 1)
    tree$left <- c(tree$left, -1)
    tree$right <- c(tree$right, -1)
    tree$depth <- c(tree$depth, tree$depth[i] + 1)
    tree$variable <- c(tree$variable, -1)
    tree$n1 <- c(tree$n1, n1)
    tree$n2 <- c(tree$n2, n2)
    tree$cut <- c(tree$cut, 0)
    tree$fraction <- c(tree$fraction, 0.5)
    tree$midpoint <- c(tree$midpoint, FALSE)
    tree$precision_stop <- c(tree$precision_stop, FALSE)
    tree$emission <- rbind(tree$emission, c(0, 0, 0))
    tree$members <- c(tree$members, list(members))
    tree
  }
  tree <- add(tree, cand$l1, cand$l2, left_rows)
  tree <- add(tree, tree$n1[i] - cand$l1, tree$n2[i] - cand$l2, setdiff(rows, left_rows))
  tree$cursor <- tree$cursor + 1
  tree$log_cut_prior <- tree$log_cut_prior + cand$log_prior
  tree
}

ref_select <- function(a, u) {
  n <- length(a)
  v <- u / n
  c <- exp(a[1])
  m <- 0
  s_all <- integer(n)
  for (l in 0:(n - 1)) {
    t <- l / n + v
    s <- m
    if (m < n - 1) {
      j <- m + 1
      repeat {
        if (!(t > c)) {
          s <- j - 1
          break
        }
        c <- c + exp(a[j + 1])
        j <- j + 1
        if (j == n) {
          s <- n - 1
          break
        }
      }
    }
    s_all[l + 1] <- s
    m <- s
  }
  s_all
}

ref_search <- function(x, group, prior, control) {
  N <- control$particles
  rows <- nrow(x)
  trees <- list(list(parent = -1, left = -1, right = -1, depth = 0, variable = -1,
                     n1 = sum(group == 0), n2 = sum(group != 0), cut = 0, fraction = 0.5,
                     midpoint = FALSE, precision_stop = FALSE, emission = matrix(0, 1, 3),
                     members = list(0:(rows - 1)), cursor = 0, log_cut_prior = 0))
  holder <- rep(1L, N)  # tree index of each particle
  lw <- rep(-log(N), N)
  ancestor <- 0:(N - 1)
  log_evidence <- 0
  proposals <- 0L
  resamples <- 0L
  trace <- list()
  repeat {
    expanded <- FALSE
    for (t in unique(holder)) {
      members <- which(holder == t)
      p <- ref_propose(trees[[t]], x, group, prior)
      trees[[t]] <- p$tree
      if (p$node < 0) next
      proposals <- proposals + 1L
      expanded <- TRUE
      grown <- list()
      for (i in members) {
        k <- which(p$cumulative >= stats::runif(1))[1]
        key <- as.character(k)
        if (length(members) == 1) {
          trees[[t]] <- ref_split(trees[[t]], p, k, x)
        } else {
          if (is.null(grown[[key]])) {
            trees[[length(trees) + 1]] <- ref_split(trees[[t]], p, k, x)
            grown[[key]] <- length(trees)
          }
          holder[i] <- grown[[key]]
        }
        lw[i] <- lw[i] + p$log_total
      }
    }
    if (!expanded) break
    L <- ref_lsev(lw)
    log_evidence <- log_evidence + L
    lw <- lw - L
    ess <- 1 / sum(exp(lw + lw))
    resampled <- N * control$ess_threshold > ess
    if (resampled) {
      resamples <- resamples + 1L
      a <- lw * control$resample_power
      a <- a - ref_lsev(a)
      s <- ref_select(a, stats::runif(1)) + 1
      lw <- (lw[s] - a[s]) - log(N)
      holder <- holder[s]
      ancestor <- ancestor[s]
      L2 <- ref_lsev(lw)
      log_evidence <- log_evidence + L2
      lw <- lw - L2
    }
    trace[[length(trace) + 1]] <- c(ess, length(unique(holder)), length(unique(ancestor)),
                                    resampled)
  }
  null <- vapply(holder, function(t) ref_null(trees[[t]], prior, ref_messages(trees[[t]], prior)), 0)
  score <- vapply(holder, function(t) {
    tr <- trees[[t]]
    tr$log_cut_prior + ref_lse(ref_root_prior(prior) + ref_messages(tr, prior)$inside[1, ])
  }, 0)
  best <- which.max(score)
  trace <- do.call(rbind, trace)
  list(weights = exp(lw), particle_null = null, particle_scores = score,
       prob_null = min(1, sum(exp(lw) * null)), log_evidence = log_evidence,
       resamples = resamples, proposals = proposals, trace = trace,
       best = trees[[holder[best]]])
}
