#!/usr/bin/env python3
"""Writes a tiny random-weight model whose KV cache cannot shift positions (multi-section RoPE, the
qwen2vl architecture), with a byte-level vocabulary: 256 byte tokens, one merge, BOS and EOS.

usage: make_noshift_model.py OUT.gguf
"""
import sys

import gguf
import numpy as np


def byte_chars():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = {b: chr(b) for b in printable}
    extra = 0
    for b in range(256):
        if b not in chars:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def main(path):
    n_embd, n_layer, n_head, n_head_kv, n_ff = 64, 2, 4, 2, 128
    head_dim = n_embd // n_head
    rng = np.random.default_rng(77)
    w = gguf.GGUFWriter(path, "qwen2vl")
    w.add_name("tiny-noshift")
    w.add_context_length(2048)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head_kv)
    w.add_rope_dimension_count(head_dim)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_rope_dimension_sections([2, 3, 3, 0])
    w.add_file_type(gguf.LlamaFileType.ALL_F32)

    tokens = byte_chars() + ["he", "<|endoftext|>", "<|im_end|>"]
    types = [gguf.TokenType.NORMAL] * 257 + [gguf.TokenType.CONTROL] * 2
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("gpt-2")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(["h e"])
    w.add_bos_token_id(257)
    w.add_eos_token_id(258)
    w.add_vocab_size(len(tokens))
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)

    def matrix(name, rows, cols, scale=0.02):
        w.add_tensor(name, rng.standard_normal((rows, cols), dtype=np.float32) * np.float32(scale))

    def vector(name, n, ones=False):
        w.add_tensor(name, np.ones(n, dtype=np.float32) if ones else
                     rng.standard_normal(n, dtype=np.float32) * np.float32(0.02))

    matrix("token_embd.weight", len(tokens), n_embd)
    for i in range(n_layer):
        p = f"blk.{i}."
        vector(p + "attn_norm.weight", n_embd, ones=True)
        for part, rows in (("q", n_head), ("k", n_head_kv), ("v", n_head_kv)):
            matrix(p + f"attn_{part}.weight", rows * head_dim, n_embd)
            vector(p + f"attn_{part}.bias", rows * head_dim)
        matrix(p + "attn_output.weight", n_embd, n_head * head_dim)
        vector(p + "ffn_norm.weight", n_embd, ones=True)
        matrix(p + "ffn_gate.weight", n_ff, n_embd)
        matrix(p + "ffn_up.weight", n_ff, n_embd)
        matrix(p + "ffn_down.weight", n_embd, n_ff)
    vector("output_norm.weight", n_embd, ones=True)
    matrix("output.weight", len(tokens), n_embd, scale=1.0)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main(sys.argv[1])
