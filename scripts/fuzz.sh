#!/usr/bin/env bash
# Builds the libFuzzer targets of the runtime's file parsers with clang and runs each for a while
# (default 60 s; the first argument overrides it). Fails when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. $(pkg-config --cflags vips-cpp))
common=(runtime/SafeTensors.cpp runtime/Weights.cpp runtime/JsonReading.cpp runtime/Utf8.cpp)
clang++ "${flags[@]}" tools/fuzz/SafeTensorsHeaderFuzzer.cpp "${common[@]}" -o "$out/safetensors-header-fuzzer"
clang++ "${flags[@]}" tools/fuzz/TokenizerFuzzer.cpp runtime/Tokenizer.cpp "${common[@]}" -lpcre2-8 -o "$out/tokenizer-fuzzer"

# Seeds: a small valid header and a small valid tokenizer.
mkdir -p "$out/corpus-safetensors" "$out/corpus-tokenizer"
printf '\x10{"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}........' > "$out/corpus-safetensors/seed"
printf '%s' '{"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},"added_tokens":[{"id":3,"content":"<image>","special":true}],"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},{"type":"ByteLevel","add_prefix_space":false,"use_regex":true}]},"decoder":{"type":"ByteLevel"}}' > "$out/corpus-tokenizer/seed"

for target in safetensors-header tokenizer; do
  echo "fuzzing $target for ${seconds} s"
  "$out/$target-fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$out/corpus-${target%%-header}" 2>&1 | tail -n 12
done
