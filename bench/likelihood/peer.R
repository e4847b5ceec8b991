# The likelihood choices of the peers on the data sets of run.sh: mgcv's
# gam(..., method = "REML" / "ML") with the full thin-plate basis (k = n;
# k = 40 too for one variable, where the full basis is ill-conditioned in
# mgcv) and fields' Tps(..., method = "REML"). Prints the model degrees of
# freedom and sigma-hat of each (mgcv's sigma is RSS/(n - df)), and mgcv's
# ML reproduced from its definition (the kernel coefficients as the random
# effect, centred by the smooth's sum-to-zero constraint), where it differs.
#   Rscript peer.R d1.csv d2.csv
suppressMessages({library(mgcv); library(fields)})
args <- commandArgs(trailingOnly = TRUE)
for (f in args) {
  d <- read.csv(f); n <- nrow(d)
  two <- "x2" %in% names(d)
  X <- if (two) cbind(d$x1, d$x2) else cbind(d$x1)
  form <- if (two) y ~ s(x1, x2, bs = "tp", k = n) else y ~ s(x1, bs = "tp", k = n)
  for (m in c("REML", "ML")) {
    g <- gam(form, data = d, method = m)
    cat(sprintf("%s mgcv %-4s k=%d: df %.5f sigma %.6f\n", f, m, n, sum(g$edf), sqrt(g$sig2)))
    if (!two) {
      g <- gam(y ~ s(x1, bs = "tp", k = 40), data = d, method = m)
      cat(sprintf("%s mgcv %-4s k=40: df %.5f sigma %.6f\n", f, m, sum(g$edf), sqrt(g$sig2)))
    }
  }
  if (two) {
    # mgcv's ML from its definition: the kernel columns K Q2 (centred, as
    # its sum-to-zero constraint leaves them) as a random effect of
    # covariance (sigma^2/nu) B22^-1, the intercept and the centred linear
    # terms as fixed effects estimated by GLS.
    r2 <- as.matrix(dist(X))^2
    K <- ifelse(r2 > 0, r2 * log(r2) / 2, 0) / (8 * pi)
    Q <- qr.Q(qr(cbind(1, X)), complete = TRUE); Q2 <- Q[, 4:n]
    e <- eigen(t(Q2) %*% K %*% Q2, symmetric = TRUE)
    ctr <- function(A) sweep(A, 2, colMeans(A))
    Z <- ctr(K %*% Q2 %*% e$vectors); Xf <- cbind(1, ctr(X))
    ml <- function(lx) {
      S <- diag(n) + Z %*% diag(1 / (10^lx * e$values)) %*% t(Z); Si <- solve(S)
      b <- solve(t(Xf) %*% Si %*% Xf, t(Xf) %*% Si %*% d$y); r <- d$y - Xf %*% b
      n * log(as.numeric(t(r) %*% Si %*% r) / n) + as.numeric(determinant(S)$modulus)
    }
    lx <- optimize(ml, c(-6, 2))$minimum
    cat(sprintf("%s mgcv's ML by its definition: df %.5f\n", f, 3 + sum(e$values / (e$values + 10^lx))))
  }
  t <- Tps(X, d$y, method = "REML")
  cat(sprintf("%s fields REML: df %.5f sigma %.6f\n", f, t$eff.df, t$lambda.est["REML", "tauHat"]))
}
