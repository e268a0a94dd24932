#!/usr/bin/env bash
# The quorel command line on the Mauna Loa CO2 record: one plot and one table per method, and a
# spectrogram.   demo/cli.sh PYTHON OUT_DIR
set -euo pipefail
python=$1 out=$2
mkdir -p "$out"
echo
echo "The quorel command line on data/co2_monthly.csv (plots and tables in $out/)"
echo "========================================================================="
for method in stl std stdr ma ssa vmd gabor; do
    "$python" -m quorel decompose data/co2_monthly.csv --method "$method" \
        --out "$out/co2_$method.csv" --plot "$out/co2_$method.png"
done
"$python" -m quorel decompose data/co2_monthly.csv --method stl --robust true \
    --out "$out/co2_stl_robust.csv" --plot "$out/co2_stl_robust.png"
"$python" -m quorel spectrogram data/co2_monthly.csv --win-len 48 --hop 6 \
    --out "$out/co2_spectrogram.csv" --plot "$out/co2_spectrogram.png"
