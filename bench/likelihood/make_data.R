# d1.csv: 80 points, y = sin(6 x) + N(0, 0.3^2) (seed 2); d2.csv: 60 points
# in the unit square, y = sin(3 x1) cos(2 x2) + N(0, 0.3^2) (seed 1).
set.seed(2); n <- 80; x <- sort(runif(n)); y <- sin(6 * x) + rnorm(n, 0, .3)
write.csv(data.frame(x1 = sprintf("%.17g", x), y = sprintf("%.17g", y)), "d1.csv",
          row.names = FALSE, quote = FALSE)
set.seed(1); n <- 60; x1 <- runif(n); x2 <- runif(n); y <- sin(3 * x1) * cos(2 * x2) + rnorm(n, 0, .3)
write.csv(data.frame(x1 = sprintf("%.17g", x1), x2 = sprintf("%.17g", x2), y = sprintf("%.17g", y)),
          "d2.csv", row.names = FALSE, quote = FALSE)
