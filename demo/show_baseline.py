"""Moving-average baseline and STD/STDR of the CO2 record."""

from __future__ import annotations

import _quorel_native as q

from demo.common import component_table, heading, residual_size


def show(co2) -> None:
    y = co2.values

    r = q.ma_baseline_decompose(y, 13, 12)
    params = r["meta"]["params"]
    heading(f"{r['meta']['method']}: window {params['trend_window']} months, period {params['season_period']} months")
    # The trend tapers over the first and last six months, where the window runs past the
    # ends of the record and the missing months count as zeros: they are left out here.
    inner = slice(6, y.size - 6)
    component_table(y[inner], {name: r[name][inner] for name in ("trend", "season", "residual")})
    residual_size(y[inner], r["residual"][inner])
    print("  (first and last 6 months left out: the window runs past the ends of the record there)")
    season = r["season"][:12]
    months = co2.dates[:12]
    peak, trough = int(season.argmax()), int(season.argmin())
    print(f"  seasonal profile: high in {months[peak][5:]} ({season[peak]:+.2f} ppm), "
          f"low in {months[trough][5:]} ({season[trough]:+.2f} ppm)")

    for variant in ("STD", "STDR"):
        r = q.std_decompose(y, 12, variant)
        meta = r["meta"]
        heading(f"{meta['method']}: period {meta['period']} months, {meta['n_cycles']} cycles"
                f"{' (last one incomplete)' if meta['incomplete_cycle'] else ''}")
        component_table(y, {"trend": r["trend"], "season": r["season"], "residual": r["residual"]})
        residual_size(y, r["residual"])
        disp = r["components"]["dispersion"]
        print(f"  dispersion per cycle: {disp.min():.2f} .. {disp.max():.2f} ppm")

    auto = q.std_decompose(y)["meta"]["period"]
    print(f"\n  STD with the period estimated from the series: {auto} months "
          f"(the strongest Fourier bin of the record; the trend dominates the spectrum)")
