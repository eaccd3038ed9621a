#!/usr/bin/env bash
# The key-quality bench: the program's suggested key (over the whole clip, and
# for one frame) scored against each clip's trimap, beside ffmpeg's chromakey
# and colorkey given the sure backdrop's mean colour at their best similarity
# (of 13 from the least to the most either takes, the one that keys the most of
# the worst frame's sure backdrop less the share of sure subject it keys).
# Beside them, what one mask call can do at best: the call found by search
# that keys the most of the worst frame's sure backdrop while keying at most
# 0.1% (and at most 0.5%) of the sure subject. Prints a Markdown table.
#
# Clips: scenes made with ffmpeg, their trimaps known by construction (the
# subject's alpha: sure subject where it is above 7/16 with its neighbours,
# sure backdrop where no alpha lies within three pixels), and the pictures and clip of
# ../shared/footage/, panned and noised, their trimaps drawn by colour rules.
#
#   bench/key_quality/run.sh                 builds into build-bench/, runs every clip
#   bench/key_quality/run.sh NAME...         only these clips
#   VANTRELL_BUILD=DIR                       builds into DIR instead
#   VANTRELL_BIN=PATH                        scores a built vantrell as it is
#   KQ_DIR=DIR                               keeps the clips there (default: DIR/key_quality)
#   FOOTAGE=DIR                              the real footage (default: ../shared/footage)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VANTRELL_BUILD:-$root/build-bench}
work=${KQ_DIR:-$build/key_quality}
footage=${FOOTAGE:-$root/../shared/footage}
[ -d "$footage" ] || echo "key_quality: $footage is missing; its clips are left out" >&2

fail() { printf 'key_quality: %s\n' "$*" >&2; exit 1; }
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTRELL_BENCH=ON >/dev/null
if [ -n "${VANTRELL_BIN:-}" ]; then
  cmake --build "$build" -j 4 --target key_quality_score key_quality_best_box >/dev/null
  vantrell=$VANTRELL_BIN
else
  cmake --build "$build" -j 4 --target vantrell Vantrell vantrell_ffmpeg key_quality_score \
    key_quality_best_box >/dev/null
  vantrell=$build/bin/vantrell
fi
score=$build/bin/key_quality_score
bestBox=$build/bin/key_quality_best_box
mkdir -p "$work"

ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# A scene of W x H, FRAMES frames at 24/s, from geq expressions (X, Y, T):
# the backdrop's and the subject's R, G and B, and the subject's alpha (0 to
# 255); POST runs on the 4:2:0 composite before the encode (noise, ...).
scene() {
  local name=$1 size=$2 frames=$3 br=$4 bg=$5 bb=$6 sr=$7 sg=$8 sb=$9 alpha=${10} post=${11}
  local clip=$work/$name.mp4 trimap=$work/$name.trimap.mkv
  [ -s "$clip" ] && [ -s "$trimap" ] && return
  local src="-f lavfi -i color=c=black:s=$size:r=24:d=$(echo "$frames / 24" | bc -l)"
  cat >"$work/$name.graph" <<EOF
[0]format=gbrp,split=3[b0][s0][a0];
[b0]geq=r='$br':g='$bg':b='$bb'[b];
[s0]geq=r='$sr':g='$sg':b='$sb'[s];
[a0]format=gray,geq=lum='$alpha',gblur=sigma=0.7,split[a][t];
[a]format=gbrp[m];
[b][s][m]maskedmerge,format=yuv420p,$post[out];
[t]split[t0][t1];[t0]dilation,dilation,dilation[d];[t1]erosion[e];
[d][e]blend=all_expr='if(lt(A,8),0,if(gt(B,111),255,128))'[tri]
EOF
  ff $src -frames:v "$frames" -filter_complex_script "$work/$name.graph" \
    -map '[out]' -c:v libx264 -preset medium -crf 20 "$clip" \
    -map '[tri]' -c:v ffv1 "$trimap"
}

# A picture made a clip: scaled to WIDTH, panned by a window WINDOW in 36
# frames, noised and encoded. Its trimap: sure backdrop where the green
# excess, G - max(R, B), is at least HIGH, three pixels in; sure subject
# where it is below LOW, one pixel in.
picture() {
  local name=$1 file=$2 width=$3 window=$4 low=$5 high=$6
  local clip=$work/$name.mp4 trimap=$work/$name.trimap.mkv
  [ -f "$footage/$file" ] || { echo "key_quality: $footage/$file is missing; $name left out" >&2; return 1; }
  [ -s "$clip" ] && [ -s "$trimap" ] && return
  local pan="scale=$width:-2:flags=bicubic,crop=$window:x='2*floor(24*n/35)':y='2*floor(12*n/35)'"
  local excess="g(X,Y)-max(r(X,Y),b(X,Y))"
  cat >"$work/$name.graph" <<EOF
[0]$pan,split[c][t];
[c]format=yuv420p,noise=alls=6:allf=t[out];
[t]format=gbrp,split[t0][t1];
[t0]geq=r='255*gte($excess,$high)':g='255*gte($excess,$high)':b='255*gte($excess,$high)',format=gray,erosion,erosion,erosion[bk];
[t1]geq=r='255*lt($excess,$low)':g='255*lt($excess,$low)':b='255*lt($excess,$low)',format=gray,erosion[sj];
[bk][sj]blend=all_expr='if(gt(A,128),0,if(gt(B,128),255,128))'[tri]
EOF
  ff -loop 1 -framerate 24 -t 1.5 -i "$footage/$file" -frames:v 36 \
    -filter_complex_script "$work/$name.graph" \
    -map '[out]' -c:v libx264 -preset medium -crf 20 "$clip" \
    -map '[tri]' -c:v ffv1 "$trimap"
}

# A picture read as it is (a one-frame clip: JPEG, 4:2:2, full range), its
# trimap by the picture's colour rules at its own size.
still() {
  local name=$1 file=$2 low=$3 high=$4
  local clip=$work/$name.jpg trimap=$work/$name.trimap.mkv
  [ -f "$footage/$file" ] || { echo "key_quality: $footage/$file is missing; $name left out" >&2; return 1; }
  ln -sf "$footage/$file" "$clip"
  [ -s "$trimap" ] && return
  local excess="g(X,Y)-max(r(X,Y),b(X,Y))"
  cat >"$work/$name.graph" <<EOF
[0]format=gbrp,split[t0][t1];
[t0]geq=r='255*gte($excess,$high)':g='255*gte($excess,$high)':b='255*gte($excess,$high)',format=gray,erosion,erosion,erosion[bk];
[t1]geq=r='255*lt($excess,$low)':g='255*lt($excess,$low)':b='255*lt($excess,$low)',format=gray,erosion[sj];
[bk][sj]blend=all_expr='if(gt(A,128),0,if(gt(B,128),255,128))'[tri]
EOF
  ff -i "$clip" -filter_complex_script "$work/$name.graph" -map '[tri]' -c:v ffv1 "$trimap"
}

# The stroke clip as it is; its trimap by colour rules on each frame: lime
# is backdrop, the white stroke (luma above 200) subject, the black frames
# neither.
stroke() {
  local name=$1 file=$2
  local clip=$work/$name.mp4 trimap=$work/$name.trimap.mkv
  [ -f "$footage/$file" ] || { echo "key_quality: $footage/$file is missing; $name left out" >&2; return 1; }
  [ -s "$trimap" ] && return
  ln -sf "$footage/$file" "$clip"
  local excess="g(X,Y)-max(r(X,Y),b(X,Y))"
  cat >"$work/$name.graph" <<EOF
[0]format=gbrp,split[t0][t1];
[t0]geq=r='255*gte($excess,120)':g='255*gte($excess,120)':b='255*gte($excess,120)',format=gray,erosion,erosion,erosion[bk];
[t1]geq=r='255*gt(r(X,Y)+g(X,Y)+b(X,Y),600)':g='255*gt(r(X,Y)+g(X,Y)+b(X,Y),600)':b='255*gt(r(X,Y)+g(X,Y)+b(X,Y),600)',format=gray[sj];
[bk][sj]blend=all_expr='if(gt(A,128),0,if(gt(B,128),255,128))'[tri]
EOF
  ff -i "$clip" -filter_complex_script "$work/$name.graph" -map '[tri]' -c:v ffv1 "$trimap"
}

# Shapes for the scenes' expressions: a person (head, body, an arm) at
# centre x CX; fur's ragged rim; a disc.
person="255*max(lte(hypot(X-(CX),Y-110),34),max(between(Y,150,H)*lte(abs(X-(CX)),75),between(Y,175,200)*between(X,(CX)-200,(CX))))"
head="lte(hypot(X-(CX),Y-110),34)"
disc() { echo "lte(hypot(X-($1),Y-($2)),$3)"; }
noisy="noise=alls=7:allf=t"

make_scenes() {
  local cx l fold
  # Green cloth: folds, uneven light, a vignette; a person in a dark shirt.
  cx="240+80*T"
  fold="(0.72+0.18*abs(sin((X+25*sin(Y/47+T))/31))+0.1*sin(Y/90))*(1-0.35*hypot(X-W*0.6,Y-H*0.4)/W)"
  scene cloth-folds 640x360 48 "60*$fold" "156*$fold" "74*$fold" \
    "if(${head//CX/$cx},224,40)" "if(${head//CX/$cx},172,46)" "if(${head//CX/$cx},105,70)" \
    "${person//CX/$cx}" "vignette=PI/5,$noisy"
  # A greenish costume on a chroma green.
  l="(0.85+0.15*X/W)"
  scene greenish-costume 640x360 48 "0" "177*$l" "64*$l" \
    "if(${head//CX/$cx},224,86)" "if(${head//CX/$cx},172,132)" "if(${head//CX/$cx},105,96)" \
    "${person//CX/$cx}" "$noisy"
  # A purple costume on lime whose light falls by a third over the clip.
  l="(1-0.3*T/2)*(0.9+0.1*sin(X/70))"
  scene purple-costume 640x360 48 "120*$l" "200*$l" "40*$l" \
    "if(${head//CX/$cx},224,120)" "if(${head//CX/$cx},172,40)" "if(${head//CX/$cx},105,160)" \
    "${person//CX/$cx}" "$noisy"
  # Dark text at half opacity over a chroma green, and an opaque logo.
  scene overlay-text 640x360 48 "0" "177" "64" "if(gt(Y,200),240,0)" "if(gt(Y,200),200,0)" \
    "if(gt(Y,200),40,0)" \
    "if(between(Y,60,130)*between(X,60+40*T,560)*lt(mod(X,23),15),128,0)+if($(disc "320+60*T" 260 50),255,0)" \
    "$noisy"
  # Thin white and black strings, hair about a head.
  scene strings-hair 640x360 48 "0" "177*$l" "64*$l" \
    "if(lt(X,300),250,if(lt(X,420),20,60))" "if(lt(X,300),250,if(lt(X,420),20,40))" \
    "if(lt(X,300),245,if(lt(X,420),20,30))" \
    "255*max(max(lte(abs(X-150-0.1*Y-20*T),2.5),lte(abs(X-230+0.05*Y),2)),max(lte(abs(X-360-10*sin(Y/40+T)),2.5),max($(disc 520 200 60),between(hypot(X-520,Y-200),60,110)*lt(abs(sin(atan2(Y-200,X-520)*40+hypot(X-520,Y-200)/9)),0.12))))" \
    "$noisy"
  # Fur: a grey ball with a ragged, partly clear rim, moving.
  cx="320+60*sin(T*2)"
  scene fur 640x360 48 "0" "170" "70" "150+60*sin(X*1.3)*sin(Y*1.7)" \
    "150+60*sin(X*1.3)*sin(Y*1.7)" "155+60*sin(X*1.3)*sin(Y*1.7)" \
    "255*clip((95+12*sin(atan2(Y-180,X-($cx))*37)+7*sin(atan2(Y-180,X-($cx))*91+T*5)-hypot(X-($cx),Y-180))/10,0,1)" \
    "$noisy"
  # A white sign with a purple-white glow on lime.
  scene glow 640x360 48 "120" "200" "40" "if(between(X,220,420)*between(Y,130,230),250,215)" \
    "if(between(X,220,420)*between(Y,130,230),250,170)" "255" \
    "255*exp(-hypot(max(0,max(220-X,X-420)),max(0,max(130-Y,Y-230)))/(14+4*sin(T*3)))" \
    "$noisy"
  # Red and white flowers on a very dark green screen.
  scene dark-green-flowers 640x360 48 "1+2*sin(X/90)" "54+8*sin(X/90)*cos(Y/70)" "6" \
    "if(lt(X,320),200,240)" "if(lt(X,320),30,240)" "if(lt(X,320),40,230)" \
    "255*max($(disc "200+30*T" 180 60)*gt(abs(sin(atan2(Y-180,X-200-30*T)*2.5)),0.2-hypot(X-200-30*T,Y-180)/60),$(disc 450 "170+20*T" 55))" \
    "noise=alls=4:allf=t"
  # Stock-overlay style shapes on black.
  scene black-overlay 640x360 48 "0" "0" "0" \
    "if(lt(Y,120),250,if(lt(X,320),40,if(lt(Y,260),255,120)))" \
    "if(lt(Y,120),200,if(lt(X,320),120,if(lt(Y,260),255,20)))" \
    "if(lt(Y,120),40,if(lt(X,320),250,if(lt(Y,260),255,20)))" \
    "255*max(between(Y,40,100)*between(X,80+50*T,500)*lt(mod(X,29),20),max($(disc "180+40*T" 230 70),max(between(X,400,560)*between(Y,140,250),$(disc 480 310 40))))" \
    "noise=alls=2:allf=t"
  # A plain vignetted green screen behind a person in jeans.
  cx="300+50*T"
  scene vignette-green 640x360 48 "60" "156" "74" \
    "if(${head//CX/$cx},224,if(gt(Y,260),50,200))" "if(${head//CX/$cx},172,if(gt(Y,260),70,60))" \
    "if(${head//CX/$cx},105,if(gt(Y,260),140,50))" "${person//CX/$cx}" "vignette=PI/5,$noisy"
  # Small CG particles over a flat green.
  scene particles 640x360 48 "0" "177" "64" "if(lt(mod(X,60),30),255,250)" \
    "if(lt(mod(X,60),30),160,250)" "if(lt(mod(X,60),30),40,220)" \
    "255*lt(hypot(mod(X+37*T*(1+mod(floor(Y/45),3)),60)-30,mod(Y+15*T,45)-22),3+mod(floor(X/60)+floor(Y/45),4))" \
    "$noisy"
}

make_pictures() {
  picture person-arm-out person-arm-out.jpg 1280 1200:960 30 60 || true
  picture person-arms-bent person-arms-bent.jpg 1280 1200:960 30 60 || true
  picture props-on-strings props-on-strings.jpg 1280 1200:900 30 60 || true
  picture toys-fur-three toys-fur-three.jpg 1280 1200:800 30 60 || true
  picture toys-fur-two toys-fur-two.jpg 1280 960:900 30 60 || true
  stroke stroke-4k-then-black stroke-4k-then-black.mp4 || true
  local p
  for p in person-arm-out person-arms-bent props-on-strings toys-fur-three toys-fur-two; do
    still "$p-still" "$p.jpg" 30 60 || true
  done
}

# The call a suggestion ends with, as "Y U V LT CT"; empty when none.
call_of() {
  "$vantrell" -i "$1" --suggest-key ${2:+--frame "$2"} >"$work/$3.out" 2>"$work/$3.err" || return 0
  tail -n 1 "$work/$3.out" | sed -n 's/^Vantrell(\(.*\))$/\1/p' | tr -d ','
}

percent() { awk -v s="$1" 'BEGIN { printf "%.2f%%", 100 * s }'; }

decoded() { ffmpeg -nostdin -loglevel error -i "$1" -f yuv4mpegpipe -pix_fmt "$2" -strict -1 -; }

# The best similarity of ffmpeg's FILTER (chromakey or colorkey) given
# COLOUR, from LOW to HIGH in 13 steps, each a third above the last: the one
# whose worst frame's share of sure backdrop keyed, less the share of sure
# subject keyed, is the highest. All keyed in one decode of the clip. Prints
# "backdrop subject similarity".
best_ffmpeg() {
  local clip=$1 trimap=$2 filter=$3 colour=$4 low=$5 high=$6 dir=$work/alpha k
  local steps=13 graph sims=() maps=() best="" bestScore=-2 out b s
  rm -rf "$dir" && mkdir -p "$dir"
  read -r -a sims < <(awk -v a="$low" -v b="$high" -v n="$steps" \
    'BEGIN { for (k = 0; k < n; ++k) printf "%.4f ", a * exp(log(b / a) * k / (n - 1)); print "" }')
  graph="[0]split=$steps"
  [ "$filter" != colorkey ] || graph="[0]format=rgba,split=$steps"
  for ((k = 0; k < steps; ++k)); do graph+="[s$k]"; done
  for ((k = 0; k < steps; ++k)); do
    graph+=";[s$k]$filter=color=0x$colour:similarity=${sims[k]}:blend=0,format=yuva420p,alphaextract[a$k]"
    maps+=(-map "[a$k]" -c:v ffv1 "$dir/$k.mkv")
  done
  ff -i "$clip" -filter_complex "$graph" "${maps[@]}"
  for ((k = 0; k < steps; ++k)); do
    out=$("$score" alpha <(decoded "$dir/$k.mkv" gray) <(decoded "$trimap" gray))
    read -r b s _ <<<"$out"
    if awk -v b="$b" -v s="$s" -v best="$bestScore" 'BEGIN { exit !(b - s > best) }'; then
      bestScore=$(awk -v b="$b" -v s="$s" 'BEGIN { print b - s }')
      best="$b $s ${sims[k]}"
    fi
  done
  rm -rf "$dir"
  echo "$best"
}

# Mean Y, U, V to RGB hex: for chromakey, whose own conversion is the
# full-range one, so that it meets the mean's chroma; for colorkey, which
# compares RGB as the frame converts, the limited-range BT.601 one.
rgb_hex() {
  awk -v y="$1" -v u="$2" -v v="$3" -v full="$4" 'function c(x) { x = int(x + 0.5); return x < 0 ? 0 : x > 255 ? 255 : x }
    BEGIN { if (full) { yy = y; k = 1 } else { yy = 1.164 * (y - 16); k = 1.138 }
      printf "%02X%02X%02X", c(yy + 1.402 * k * (v - 128)), c(yy - k * (0.344136 * (u - 128) + 0.714136 * (v - 128))), c(yy + 1.772 * k * (u - 128)) }'
}

row() {
  local name=$1 clip=$work/$1.mp4 trimap=$work/$1.trimap.mkv frames mid call one c1 cf mean
  local pix=yuv420p full=0
  [ -e "$clip" ] || clip=$work/$1.jpg
  [ -s "$trimap" ] || return 0
  # A full-range source is read keeping its range, and scored so.
  if [ "$(ffprobe -v error -select_streams v:0 -show_entries stream=color_range -of csv=p=0 "$clip")" = pc ]; then
    pix=yuvj420p
    full=1
  fi
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$clip")
  mid=$((frames / 2))
  call=$(call_of "$clip" "" "$name.clip")
  one=$(call_of "$clip" "$mid" "$name.frame")
  local whole="no key" wholeSubject="" single="no key" singleSubject=""
  if [ -n "$call" ]; then
    # shellcheck disable=SC2086
    read -r b s w _ < <("$score" call <(decoded "$clip" "$pix") <(decoded "$trimap" gray) $call)
    whole="$(percent "$b") (frame $w)"
    wholeSubject=$(percent "$s")
  fi
  if [ -n "$one" ]; then
    # shellcheck disable=SC2086
    read -r b s _ < <("$score" call <(decoded "$clip" "$pix") <(decoded "$trimap" gray) $one "$mid")
    single=$(percent "$b")
    singleSubject=$(percent "$s")
  fi
  read -r my mu mv < <("$score" mean <(decoded "$clip" "$pix") <(decoded "$trimap" gray))
  read -r cb cs csim < <(best_ffmpeg "$clip" "$trimap" chromakey "$(rgb_hex "$my" "$mu" "$mv" 1)" 0.01 0.3)
  read -r kb ks ksim < <(best_ffmpeg "$clip" "$trimap" colorkey "$(rgb_hex "$my" "$mu" "$mv" "$full")" 0.02 0.6)
  # The best boxes' own scores, as the program's call is scored.
  local boxes=() share by bu bv blt bct
  while read -r share by bu bv blt bct _; do
    read -r b s _ < <("$score" call <(decoded "$clip" "$pix") <(decoded "$trimap" gray) \
      "$by" "$bu" "$bv" "$blt" "$bct")
    boxes+=("\`Vantrell($by, $bu, $bv, $blt, $bct)\` $(percent "$b") / $(percent "$s")")
  done < <("$bestBox" <(decoded "$clip" "$pix") <(decoded "$trimap" gray) 0.001 0.005)
  printf '| %s | %s | %s | %s | %s | %s | %s / %s (%s) | %s / %s (%s) | %s | %s |\n' "$name" \
    "${call:-}" "$whole" "${wholeSubject:--}" "$single" "${singleSubject:--}" \
    "$(percent "$cb")" "$(percent "$cs")" "$csim" "$(percent "$kb")" "$(percent "$ks")" "$ksim" \
    "${boxes[0]}" "${boxes[1]}"
}

make_scenes
make_pictures
names=("$@")
if ((${#names[@]} == 0)); then
  names=(cloth-folds greenish-costume purple-costume overlay-text strings-hair fur glow
    dark-green-flowers black-overlay vignette-green particles person-arm-out person-arms-bent
    props-on-strings toys-fur-three toys-fur-two stroke-4k-then-black person-arm-out-still
    person-arms-bent-still props-on-strings-still toys-fur-three-still toys-fur-two-still)
fi
echo "| clip | whole-clip call | backdrop keyed, worst frame | subject keyed | frame call: backdrop | subject | chromakey backdrop / subject (similarity) | colorkey backdrop / subject (similarity) | best one call, subject at most 0.1% | at most 0.5% |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in "${names[@]}"; do row "$n"; done
# A picture with no backdrop screen: no key, and the program says so.
if [ -f "$footage/no-backdrop-team.jpg" ]; then
  if "$vantrell" -i "$footage/no-backdrop-team.jpg" --suggest-key >"$work/no-backdrop.out" 2>&1; then
    echo "no-backdrop-team: a key was suggested: $(tail -n 1 "$work/no-backdrop.out")"
  else
    echo "no-backdrop-team: no key: $(tail -n 1 "$work/no-backdrop.out")"
  fi
fi
