# A small toolkit for the keys of the plots: rows of items (text, point,
# line, square) drawn centred above the plotting region, each item taking
# only its own width.

# Colours at opacity `alpha` (both recycled).
tint <- function(colour, alpha) {
  v <- grDevices::col2rgb(colour) / 255
  grDevices::rgb(v[1, ], v[2, ], v[3, ], alpha = alpha)
}

# The same colours made opaque, as they look over white.
over_white <- function(colour, alpha) {
  v <- grDevices::col2rgb(colour) / 255
  grDevices::rgb(1 - alpha * (1 - v[1, ]), 1 - alpha * (1 - v[2, ]), 1 - alpha * (1 - v[3, ]))
}

key_text <- function(label) list(kind = "text", label = label)
key_point <- function(pch, colour, size = 1) {
  list(kind = "point", pch = pch, colour = colour, size = size)
}
key_line <- function(lty, colour) list(kind = "line", lty = lty, colour = colour)
key_square <- function(colour) list(kind = "square", colour = colour)

# Draws rows of key items centred above the plotting region, the first row
# lowest, shrunk to fit the width of the figure. Unlike legend(), each item
# takes only its own width, so that a row stays narrow enough for a small
# device.
draw_key <- function(rows, cex = 0.8) {
  em <- function(cex) graphics::strwidth("m", "inches", cex = cex)
  widths <- function(row, cex) {
    vapply(row, function(it) {
      switch(it$kind,
             text = graphics::strwidth(it$label, "inches", cex = cex) + 1.2 * em(cex),
             line = 2.5 * em(cex),
             point = em(cex) * 1.6 * max(1, 0.7 * it$size),
             em(cex) * 1.6)
    }, numeric(1))
  }
  room <- graphics::par("fin")[1] * 0.96
  need <- max(vapply(rows, function(row) sum(widths(row, cex)), numeric(1)))
  if (need > room) cex <- cex * room / need
  line_in <- graphics::par("csi") * cex
  mid <- mean(graphics::grconvertX(c(0, 1), "npc", "inches"))
  top <- graphics::grconvertY(1, "npc", "inches")
  ux <- function(v) graphics::grconvertX(v, "inches", "user")
  uy <- function(v) graphics::grconvertY(v, "inches", "user")
  for (r in seq_along(rows)) {
    row <- rows[[r]]
    y <- top + line_in * (0.8 + 1.2 * (r - 1))
    w <- widths(row, cex)
    x <- mid - sum(w) / 2 + c(0, cumsum(w)[-length(w)])
    h <- line_in * 0.35
    for (k in seq_along(row)) {
      it <- row[[k]]
      switch(it$kind,
             text = graphics::text(ux(x[k]), uy(y), it$label, adj = c(0, 0.5), cex = cex, xpd = NA),
             point = graphics::points(ux(x[k] + w[k] / 2), uy(y), pch = it$pch, col = it$colour,
                                      cex = cex * it$size, xpd = NA),
             line = graphics::segments(ux(x[k]), uy(y), ux(x[k] + w[k] * 0.8), uy(y),
                                       lty = it$lty, lwd = 2, col = it$colour, xpd = NA),
             square = graphics::rect(ux(x[k] + w[k] * 0.1), uy(y - h), ux(x[k] + w[k] * 0.8),
                                     uy(y + h), col = it$colour, border = "grey40", xpd = NA))
    }
  }
}

