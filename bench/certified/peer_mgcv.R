# The peer: mgcv's reduced-rank thin-plate regression spline by bam (GCV),
# k = 400, on the same data; writes its fitted values beside the data.
#   Rscript peer_mgcv.R data.csv fitted.csv
suppressMessages(library(mgcv))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
t0 <- proc.time()[["elapsed"]]
fit <- bam(y ~ s(x1, x2, k = 400), data = d, method = "GCV.Cp")
t1 <- proc.time()[["elapsed"]]
cat(sprintf("bam k=400: %.2f s, edf %.3f\n", t1 - t0, sum(fit$edf)))
write.csv(data.frame(P_y = fitted(fit)), args[2], row.names = FALSE)
