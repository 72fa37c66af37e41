#!/usr/bin/env python3
"""Writes noise_ikpsk2.txt: known answers of the Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s
handshake, computed from the Noise Protocol Framework's rules (revision 34) with
Python's hashlib.blake2s and hmac, and X25519 and ChaCha20-Poly1305 from
python3-cryptography. It shares no code with the C++ implementation under test.

    python3 tests/vectors/crypto/noise_ikpsk2.py > tests/vectors/crypto/noise_ikpsk2.txt
"""
import hashlib
import hmac

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PROTOCOL = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
HASHLEN = 32


def blake2s(data):
    return hashlib.blake2s(data).digest()


def hmac_hash(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def hkdf(ck, ikm, n):
    temp = hmac_hash(ck, ikm)
    out = [hmac_hash(temp, b"\x01")]
    for i in range(2, n + 1):
        out.append(hmac_hash(temp, out[-1] + bytes([i])))
    return out


def public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


class CipherState:
    def __init__(self):
        self.k = None
        self.n = 0

    def nonce(self):
        return b"\x00" * 4 + self.n.to_bytes(8, "little")

    def encrypt(self, ad, plaintext):
        if self.k is None:
            return plaintext
        out = ChaCha20Poly1305(self.k).encrypt(self.nonce(), plaintext, ad)
        self.n += 1
        return out

    def decrypt(self, ad, ciphertext):
        if self.k is None:
            return ciphertext
        out = ChaCha20Poly1305(self.k).decrypt(self.nonce(), ciphertext, ad)
        self.n += 1
        return out


class SymmetricState:
    def __init__(self):
        self.h = PROTOCOL + b"\x00" * (HASHLEN - len(PROTOCOL)) if len(PROTOCOL) <= HASHLEN else blake2s(PROTOCOL)
        self.ck = self.h
        self.cs = CipherState()

    def mix_hash(self, data):
        self.h = blake2s(self.h + data)

    def mix_key(self, ikm):
        self.ck, k = hkdf(self.ck, ikm, 2)
        self.cs = CipherState()
        self.cs.k = k

    def mix_key_and_hash(self, ikm):
        self.ck, temp_h, k = hkdf(self.ck, ikm, 3)
        self.mix_hash(temp_h)
        self.cs = CipherState()
        self.cs.k = k

    def encrypt_and_hash(self, p):
        c = self.cs.encrypt(self.h, p)
        self.mix_hash(c)
        return c

    def decrypt_and_hash(self, c):
        p = self.cs.decrypt(self.h, c)
        self.mix_hash(c)
        return p

    def split(self):
        return hkdf(self.ck, b"", 2)


class Handshake:
    """IKpsk2:  <- s  ...  -> e, es, s, ss   <- e, ee, se, psk"""

    def __init__(self, initiator, prologue, psk, s, e, rs=None):
        self.initiator = initiator
        self.psk = psk
        self.s, self.e = s, e
        self.rs, self.re = rs, None
        self.ss = SymmetricState()
        self.ss.mix_hash(prologue)
        self.ss.mix_hash(rs if initiator else public(s))  # pre-message: the responder's static

    def token_e_write(self, out):
        pub = public(self.e)
        out += pub
        self.ss.mix_hash(pub)
        self.ss.mix_key(pub)  # psk handshakes mix every ephemeral into the key

    def token_e_read(self, msg):
        self.re, msg = msg[:32], msg[32:]
        self.ss.mix_hash(self.re)
        self.ss.mix_key(self.re)
        return msg

    def write_message1(self, payload):
        out = bytearray()
        self.token_e_write(out)
        self.ss.mix_key(dh(self.e, self.rs))  # es
        out += self.ss.encrypt_and_hash(public(self.s))  # s
        self.ss.mix_key(dh(self.s, self.rs))  # ss
        out += self.ss.encrypt_and_hash(payload)
        return bytes(out)

    def read_message1(self, msg):
        msg = self.token_e_read(msg)
        self.ss.mix_key(dh(self.s, self.re))  # es
        self.rs = self.ss.decrypt_and_hash(msg[:48])  # s
        msg = msg[48:]
        self.ss.mix_key(dh(self.s, self.rs))  # ss
        return self.ss.decrypt_and_hash(msg)

    def write_message2(self, payload):
        out = bytearray()
        self.token_e_write(out)
        self.ss.mix_key(dh(self.e, self.re))  # ee
        self.ss.mix_key(dh(self.e, self.rs))  # se
        self.ss.mix_key_and_hash(self.psk)  # psk
        out += self.ss.encrypt_and_hash(payload)
        return bytes(out)

    def read_message2(self, msg):
        msg = self.token_e_read(msg)
        self.ss.mix_key(dh(self.e, self.re))  # ee
        self.ss.mix_key(dh(self.s, self.re))  # se
        self.ss.mix_key_and_hash(self.psk)  # psk
        return self.ss.decrypt_and_hash(msg)


def fill(seed, n=32):
    return bytes((seed + 3 * i) & 0xFF for i in range(n))


CASES = [
    # name, prologue, psk seed, static and ephemeral seeds (initiator, responder), payloads
    ("empty-payloads", b"tq-tunnel-v1", 0xE0, 0x10, 0x70, 0x40, 0xA0, b"", b""),
    ("slot-announcements", b"tq-tunnel-v1", 0x21, 0x05, 0x95, 0x55, 0xC5, bytes([3, 0]), bytes([7, 1])),
    ("other-prologue-and-text", b"another prologue", 0x99, 0x31, 0x61, 0x81, 0xB1, b"hello responder",
     b"hello initiator, a longer answer"),
]


DATAGRAM = b"first datagram"


def main():
    print("# Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s known answers, written by noise_ikpsk2.py beside this file "
          "(the Noise Protocol Framework rev. 34 rules over hashlib.blake2s, hmac and python3-cryptography)")
    print("# name = value; hex values; records separated by blank lines. Keys are 32 bytes b[i] = seed + 3i.")
    for name, prologue, psk_seed, is_seed, ie_seed, rs_seed, re_seed, p1, p2 in CASES:
        psk = fill(psk_seed)
        i_s, i_e, r_s, r_e = fill(is_seed), fill(ie_seed), fill(rs_seed), fill(re_seed)
        ini = Handshake(True, prologue, psk, i_s, i_e, rs=public(r_s))
        res = Handshake(False, prologue, psk, r_s, r_e)
        msg1 = ini.write_message1(p1)
        assert res.read_message1(msg1) == p1
        msg2 = res.write_message2(p2)
        assert ini.read_message2(msg2) == p2
        assert ini.ss.h == res.ss.h
        k1, k2 = ini.ss.split()
        print()
        print(f"name = {name}")
        print(f"prologue = {prologue.hex()}")
        print(f"psk = {psk.hex()}")
        print(f"initiator_static = {i_s.hex()}")
        print(f"initiator_ephemeral = {i_e.hex()}")
        print(f"responder_static = {r_s.hex()}")
        print(f"responder_ephemeral = {r_e.hex()}")
        print(f"payload1 = {p1.hex()}")
        print(f"payload2 = {p2.hex()}")
        print(f"msg1 = {msg1.hex()}")
        print(f"msg2 = {msg2.hex()}")
        print(f"handshake_hash = {ini.ss.h.hex()}")
        # The first transport datagram each way: counter 0, little-endian, then
        # the sealed payload (the initiator sends with k1, the responder with k2).
        nonce0 = bytes(12)
        counter0 = bytes(8)
        sent_by_initiator = counter0 + ChaCha20Poly1305(k1).encrypt(nonce0, DATAGRAM, b"")
        sent_by_responder = counter0 + ChaCha20Poly1305(k2).encrypt(nonce0, DATAGRAM, b"")
        print(f"datagram_payload = {DATAGRAM.hex()}")
        print(f"initiator_datagram = {sent_by_initiator.hex()}")
        print(f"responder_datagram = {sent_by_responder.hex()}")


if __name__ == "__main__":
    main()
