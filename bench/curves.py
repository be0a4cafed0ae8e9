"""Curves of an ef sweep, one point per ef with its recall@10 and rates, and what the reports
read off them: the rate at a recall level, and the curves drawn against each other."""

import math

TARGET_RECALLS = (0.95, 0.99)
RATES = {"qps": "q/s", "cpu_qps": "q/CPU-s"}  # wall-clock and CPU-time rates of the sweep


def qps_at_recall(curve, rate, target):
    """The rate where the curve crosses `target`: between the two ef values that bracket it,
    the log of the rate is interpolated linearly in recall.

    Returns (rate, bound): bound is "" for an interpolated value, ">=" when the smallest ef
    already exceeds the target (the true value is higher), and rate None if never reached."""
    for i, point in enumerate(curve):
        if point["recall"] >= target:
            if i == 0:
                return point[rate], ">=" if point["recall"] > target else ""
            lo = curve[i - 1]
            t = (target - lo["recall"]) / (point["recall"] - lo["recall"])
            log_rate = math.log(lo[rate]) + t * (math.log(point[rate]) - math.log(lo[rate]))
            return math.exp(log_rate), ""
    return None, ""


def format_qps(value):
    qps, bound = value
    return "-" if qps is None else f"{bound}{qps:,.0f}"


def format_ratio(ours, other, ratio):
    """The ratio of two rates as qps_at_recall gives them; "(bound)" when either is a bound."""
    if ratio is None:
        return "-"
    return f"{ratio:.2f}" + (" (bound)" if ours[1] or other[1] else "")


def plot_curves(ax, curves, rate):
    """Each named curve's rate against its recall@10 on a log scale, the target levels marked."""
    for name, curve in curves.items():
        ax.plot([p["recall"] for p in curve], [p[rate] for p in curve], marker="o",
                markersize=3, label=name)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    for target in TARGET_RECALLS:
        ax.axvline(target, color="grey", linewidth=0.5, linestyle="--")
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend()
