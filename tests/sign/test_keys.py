"""Signing keys as users hold them: PEM keys in every format, encrypted or
not, with the password from a file, the environment or a prompt; keys on a
PKCS#11 token (SoftHSM2). Each key signs a manifest the SDK then validates;
each unusable key is refused with its exact message."""

import datetime
import hashlib
import os
import shutil
import subprocess

import pytest

pytest.importorskip("c2pa")
pytest.importorskip("cryptography")
import c2pa  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

from tarnwick import UsageError  # noqa: E402
from tarnwick import _keys  # noqa: E402
import credentials  # noqa: E402

PASSWORD = "correct horse"
KEYS = {"p256": lambda: ec.generate_private_key(ec.SECP256R1()),
        "p384": lambda: ec.generate_private_key(ec.SECP384R1()),
        "p521": lambda: ec.generate_private_key(ec.SECP521R1()), "rsa": lambda: rsa.generate_private_key(65537, 2048),
        "ed25519": ed25519.Ed25519PrivateKey.generate}


class CA:
    """A throwaway CA issuing signing certificates for any key."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.pem = self._issue(self.key, "tarnwick keys CA", ca=True)

    def _issue(self, key, subject, ca=False):
        now, day = datetime.datetime.now(datetime.timezone.utc), datetime.timedelta(days=1)
        name = lambda cn: x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])  # noqa: E731
        usage = dict.fromkeys(["content_commitment", "key_encipherment", "data_encipherment", "key_agreement",
                               "encipher_only", "decipher_only"], False)
        builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name("tarnwick keys CA"))
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - day).not_valid_after(now + day)
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=not ca, key_cert_sign=ca, crl_sign=ca, **usage),
                                  critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                                  critical=False))
        if not ca:
            builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.EMAIL_PROTECTION]), False)
        return builder.sign(self.key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)

    def chain(self, key):
        return self._issue(key, "tarnwick keys signer") + self.pem


@pytest.fixture(scope="module")
def ca():
    return CA()


@pytest.fixture(scope="module")
def keys():
    return {name: make() for name, make in KEYS.items()}


def pem(key, fmt, encrypted):
    """`fmt`: pkcs8, or traditional (SEC1 EC, PKCS#1 RSA; encrypted: the
    legacy Proc-Type header)."""
    form = {"pkcs8": serialization.PrivateFormat.PKCS8,
            "traditional": serialization.PrivateFormat.TraditionalOpenSSL}[fmt]
    protection = (serialization.BestAvailableEncryption(PASSWORD.encode()) if encrypted
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, form, protection)


def validated(signer, ca_pem):
    """The SDK's failures and whether it validated the claim signature, for
    a manifest signed by `signer` over a few bytes."""
    model = b"tarnwick" * 16
    builder = credentials.builder("keys")
    credentials.placeholder(builder, signer)
    store = credentials.sign(builder, signer, [], hashlib.sha256(model).digest())
    codes, _ = credentials.verify(model, store, ca_pem)
    return codes["failure"], ("claimSignature.validated" in [c for c, _ in codes["success"]])


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv(_keys.PASSWORD_ENV, raising=False)
    monkeypatch.delenv(_keys.PIN_ENV, raising=False)
    return tmp_path


def password_from(source, monkeypatch, password=PASSWORD):
    """load_key's password arguments for a source; a prompt that records
    its questions."""
    asked = []
    if source == "file":
        with open("pw.txt", "w") as f:
            f.write(password + "\nthe second line is not the password\n")
        return {"password_file": "pw.txt"}, asked
    if source == "env":
        monkeypatch.setenv(_keys.PASSWORD_ENV, password)
        return {}, asked
    return {"prompt": lambda question: asked.append(question) or password}, asked


# (key, format, encrypted, alg it implies)
FILE_KEYS = [
    ("p256", "pkcs8", False, "es256"), ("p256", "pkcs8", True, "es256"),
    ("p256", "traditional", False, "es256"), ("p256", "traditional", True, "es256"),
    ("p384", "pkcs8", True, "es384"), ("p521", "traditional", True, "es512"),
    ("rsa", "traditional", False, "ps256"), ("rsa", "traditional", True, "ps256"), ("rsa", "pkcs8", True, "ps256"),
    ("ed25519", "pkcs8", False, "ed25519"), ("ed25519", "pkcs8", True, "ed25519"),
]


@pytest.mark.parametrize("source", ["file", "env", "prompt"])
@pytest.mark.parametrize("name,fmt,encrypted,alg", FILE_KEYS)
def test_file_key_signs(in_tmp, monkeypatch, ca, keys, name, fmt, encrypted, alg, source):
    (in_tmp / "key.pem").write_bytes(pem(keys[name], fmt, encrypted))
    given, asked = password_from(source, monkeypatch)
    key = _keys.load_key("key.pem", **given)
    assert (key.alg, asked) == (alg, ["password for key.pem: "] if encrypted and source == "prompt" else [])
    assert validated(_keys.sdk_signer(c2pa, key, ca.chain(keys[name])), ca.pem) == ([], True)


def test_key_after_other_blocks(in_tmp, ca, keys):
    """`openssl ecparam -genkey` writes the curve before the key; a bundle
    may hold the certificate first."""
    params = b"-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
    chain = ca.chain(keys["p256"])
    key = _keys.load_key(params + chain + pem(keys["p256"], "traditional", False))
    assert validated(_keys.sdk_signer(c2pa, key, chain), ca.pem) == ([], True)


@pytest.mark.parametrize("name,alg", [("p256", None), ("p384", None), ("p521", None), ("rsa", None),
                                      ("rsa", "ps384"), ("rsa", "ps512"), ("ed25519", None)])
def test_signatures(keys, ca, name, alg):
    """sign() gives what COSE takes (r||s for ECDSA), sign_der() what DSSE
    takes; both verify with the public key, and the SDK's callback signer
    takes sign()'s."""
    private = keys[name]
    key = _keys.load_key(pem(private, "pkcs8", False))
    raw, der = key.sign(b"payload", alg), key.sign_der(b"payload", alg)
    alg = alg or key.alg
    digest = {"256": hashes.SHA256(), "384": hashes.SHA384(), "512": hashes.SHA512()}.get(alg[2:])
    public = key.public_key()
    if alg.startswith("es"):
        half = {"es256": 32, "es384": 48, "es512": 66}[alg]
        assert len(raw) == 2 * half
        for signature in (der, encode_dss_signature(int.from_bytes(raw[:half], "big"),
                                                    int.from_bytes(raw[half:], "big"))):
            public.verify(signature, b"payload", ec.ECDSA(digest))
    elif alg.startswith("ps"):
        for signature in (raw, der):
            public.verify(signature, b"payload", padding.PSS(padding.MGF1(digest), digest.digest_size), digest)
    else:
        assert der == raw
        public.verify(raw, b"payload")
    signer = c2pa.Signer.from_callback(lambda data: key.sign(data, alg), getattr(c2pa.C2paSigningAlg, alg.upper()),
                                       ca.chain(private), None)
    assert validated(signer, ca.pem) == ([], True)


def ssh_key():
    return ed25519.Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH, serialization.NoEncryption())


def write(data):
    def make(path):
        path.write_bytes(data() if callable(data) else data)
    return make


FIXES = "(PKCS#8, SEC1 EC or PKCS#1 RSA)"
REFUSED = [
    ("encrypted, no password", write(lambda: pem(KEYS["p256"](), "pkcs8", True)), None,
     "key.pem: the key is encrypted: give its password with --password-file FILE or TARNWICK_KEY_PASSWORD"),
    ("legacy encrypted, no password", write(lambda: pem(KEYS["p256"](), "traditional", True)), None,
     "key.pem: the key is encrypted: give its password with --password-file FILE or TARNWICK_KEY_PASSWORD"),
    ("wrong password, file", write(lambda: pem(KEYS["p256"](), "pkcs8", True)), "file",
     "key.pem: wrong password (from pw.txt)"),
    ("wrong password, legacy, env", write(lambda: pem(KEYS["rsa"](), "traditional", True)), "env",
     "key.pem: wrong password (from TARNWICK_KEY_PASSWORD)"),
    ("wrong password, prompt", write(lambda: pem(KEYS["ed25519"](), "pkcs8", True)), "prompt",
     "key.pem: wrong password (from the prompt)"),
    ("a certificate", write(lambda: CA().pem), None, f"key.pem: not a private key in PEM {FIXES}"),
    ("DER", write(lambda: KEYS["p256"]().private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption())), None,
     f"key.pem: not a private key in PEM {FIXES}"),
    ("damaged", write(b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), None,
     f"key.pem: not a private key in PEM {FIXES}"),
    ("RSA 1024", write(lambda: pem(rsa.generate_private_key(65537, 1024), "traditional", False)), None,
     "key.pem: an RSA key of 1024 bits: the SDK signs with RSA 2048 or more"),
    ("secp256k1", write(lambda: pem(ec.generate_private_key(ec.SECP256K1()), "traditional", False)), None,
     "key.pem: an EC key on secp256k1: the SDK signs with P-256, P-384 or P-521"),
    ("Ed448", write(lambda: pem(ed448.Ed448PrivateKey.generate(), "pkcs8", False)), None,
     "key.pem: an Ed448 key: the SDK signs with EC (P-256, P-384, P-521), RSA (2048 bits or more) or Ed25519 keys"),
    ("OpenSSH", write(ssh_key), None,
     "key.pem: an OpenSSH key: convert it to PKCS#8 with ssh-keygen -p -m PKCS8 -f FILE (it rewrites FILE)"),
    ("missing", lambda path: None, None, "key.pem: cannot read the key file: No such file or directory"),
    ("a folder", lambda path: path.mkdir(), None, "key.pem: the key file is not a regular file or a pipe"),
    ("empty password file", write(lambda: pem(KEYS["p256"](), "pkcs8", True)), "empty",
     "pw.txt: the password file's first line is empty"),
]


@pytest.mark.parametrize("what,make,source,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused(in_tmp, monkeypatch, what, make, source, message):
    make(in_tmp / "key.pem")
    given = {}
    if source == "empty":
        (in_tmp / "pw.txt").write_bytes(b"\nnot the first line\n")
        given = {"password_file": "pw.txt"}
    elif source is not None:
        given, _ = password_from(source, monkeypatch, "wrong")
    with pytest.raises(UsageError) as e:
        _keys.load_key("key.pem", **given)
    assert str(e.value) == message


@pytest.mark.parametrize("name,alg,message", [
    ("p256", "es384", "the key: a P-256 key signs with es256, not es384"),
    ("p521", "ed25519", "the key: a P-521 key signs with es512, not ed25519"),
    ("rsa", "es256", "the key: an RSA key of 2048 bits signs with ps256, ps384 or ps512, not es256"),
    ("ed25519", "ps256", "the key: an Ed25519 key signs with ed25519, not ps256"),
    ("p256", "rs256", "unknown signing algorithm 'rs256': one of es256, es384, es512, ps256, ps384, ps512, ed25519"),
    ("p256", None, "the key: the certificate chain's first certificate is not this key's"),
])
def test_signer_refused(keys, ca, name, alg, message):
    key = _keys.load_key(pem(keys[name], "pkcs8", False))
    chain = ca.chain(keys[name] if alg is not None else keys["p384"])
    with pytest.raises(UsageError) as e:
        _keys.sdk_signer(c2pa, key, chain, alg)
    assert str(e.value) == message


def test_password_from_a_pipe(in_tmp, ca, keys):
    """`--password-file <(pass show key)`: a pipe, read to its end."""
    (in_tmp / "key.pem").write_bytes(pem(keys["p256"], "pkcs8", True))
    read, written = os.pipe()
    os.write(written, PASSWORD.encode() + b"\n")
    os.close(written)
    try:
        key = _keys.load_key("key.pem", password_file=f"/dev/fd/{read}")
    finally:
        os.close(read)
    assert key.public_key().public_numbers() == keys["p256"].public_key().public_numbers()


# PKCS#11 ---------------------------------------------------------------------------------------------------------

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN = "tarnwick%20test"
PIN = "1234"


@pytest.mark.parametrize("uri,path,query", [
    ("pkcs11:token=My%20Token;id=%01%ff;object=a%3Bb?pin-source=file:/run/pin&module-path=/m.so",
     {"token": "My Token", "id": b"\x01\xff", "object": "a;b"},
     {"pin-source": "file:/run/pin", "module-path": "/m.so"}),
    ("pkcs11:object=%E2%9C%93;type=private;x-vendor=1", {"object": "\u2713", "type": "private"}, {}),
])
def test_uri(uri, path, query):
    parsed = _keys.parse_pkcs11_uri(uri)
    assert (parsed.path, parsed.query, parsed.shown) == (path, query, uri.partition("?")[0])


@pytest.mark.parametrize("uri,message", [
    ("pkcs11:tokn=x;object=k", "pkcs11:tokn=x;object=k: unknown attribute 'tokn' in the URI's path: one of token, "
     "manufacturer, model, serial, slot-id, slot-description, slot-manufacturer, library-manufacturer, "
     "library-description, library-version, object, id, type"),
    ("pkcs11:object=k;object=j", "pkcs11:object=k;object=j: object given twice"),
    ("pkcs11:object=%FF", "pkcs11:object=%FF: object is not UTF-8 once percent-decoded"),
    ("pkcs11:object=k?pin-value=1234&pin-source=pin.txt",
     "pkcs11:object=k: the PIN is given by pin-source and pin-value: give it one way"),
    ("pkcs11:token=x", "pkcs11:token=x: name the key with object= (its label) or id="),
    ("pkcs11:object=k;type=public", "pkcs11:object=k;type=public: type=public: tarnwick signs with a private key "
     "(type=private)"),
    ("pkcs11:object=k?module-path=/nowhere/p11.so", "pkcs11:object=k: the PKCS#11 module /nowhere/p11.so is not "
     "installed: name the token's module with --pkcs11-module FILE (or module-path= in the URI)"),
])
def test_uri_refused(in_tmp, uri, message):
    with pytest.raises(UsageError) as e:
        _keys.load_key(uri, module=None if "module-path" in uri else SOFTHSM)
    assert str(e.value) == message


@pytest.fixture(scope="module")
def token(tmp_path_factory, ca, keys):
    """A SoftHSM2 token in a folder of its own holding P-256 (with its public
    key), P-384 (with its certificate only), RSA and Ed25519 keys; removed
    afterwards."""
    if shutil.which("softhsm2-util") is None or not os.path.exists(SOFTHSM):
        pytest.skip(f"SoftHSM2 is not installed (apt-get install softhsm2, for {SOFTHSM})")
    pkcs11 = pytest.importorskip("pkcs11")
    from pkcs11.util.ec import decode_ec_private_key, decode_ec_public_key
    from pkcs11.util.rsa import decode_rsa_private_key
    folder = tmp_path_factory.mktemp("softhsm")
    (folder / "tokens").mkdir()
    (folder / "softhsm2.conf").write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\n")
    before = os.environ.get("SOFTHSM2_CONF")
    os.environ["SOFTHSM2_CONF"] = str(folder / "softhsm2.conf")
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "tarnwick test", "--pin", PIN,
                    "--so-pin", "5678"], check=True, capture_output=True)
    A, C = pkcs11.Attribute, pkcs11.ObjectClass
    lib = pkcs11.lib(SOFTHSM)
    lib.reinitialize()  # SoftHSM2 reads its configuration when initialised
    der = lambda k: k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,  # noqa
                                    serialization.NoEncryption())
    stored = {A.TOKEN: True, A.PRIVATE: True, A.SENSITIVE: True, A.SIGN: True}
    ed_raw = keys["ed25519"].private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                           serialization.NoEncryption())
    ed_params = bytes.fromhex("06032b6570")
    with lib.get_token(token_label="tarnwick test").open(rw=True, user_pin=PIN) as session:
        for label, ident, attrs in [
            ("signer", b"\x01", decode_ec_private_key(der(keys["p256"]))),
            ("p384", b"\x02", decode_ec_private_key(der(keys["p384"]))),
            ("rsa", b"\x03", decode_rsa_private_key(der(keys["rsa"]))),
            ("ed", b"\x04", {A.CLASS: C.PRIVATE_KEY, A.KEY_TYPE: pkcs11.KeyType.EC_EDWARDS, A.EC_PARAMS: ed_params,
                             A.VALUE: ed_raw}),
        ]:
            session.create_object({**attrs, **stored, A.LABEL: label, A.ID: ident})
        session.create_object({**decode_ec_public_key(spki(keys["p256"].public_key())), A.TOKEN: True,
                               A.LABEL: "signer", A.ID: b"\x01"})
        ed_point = keys["ed25519"].public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        session.create_object({A.CLASS: C.PUBLIC_KEY, A.KEY_TYPE: pkcs11.KeyType.EC_EDWARDS, A.TOKEN: True,
                               A.EC_PARAMS: ed_params, A.EC_POINT: b"\x04\x20" + ed_point, A.ID: b"\x04"})
        cert = x509.load_pem_x509_certificate(ca.chain(keys["p384"])).public_bytes(serialization.Encoding.DER)
        session.create_object({A.CLASS: C.CERTIFICATE, A.CERTIFICATE_TYPE: pkcs11.CertificateType.X_509,
                               A.TOKEN: True, A.VALUE: cert, A.ID: b"\x02", A.LABEL: "p384 certificate",
                               A.SUBJECT: x509.load_der_x509_certificate(cert).subject.public_bytes()})
    yield folder
    for module in (SOFTHSM, _keys.default_module()):
        pkcs11.unload(module)
    shutil.rmtree(folder / "tokens")
    if before is None:
        del os.environ["SOFTHSM2_CONF"]
    else:
        os.environ["SOFTHSM2_CONF"] = before


def spki(public):
    return public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def pin_from(source, monkeypatch, pin=PIN):
    """(URI query, load_key arguments, questions asked) for a PIN source."""
    asked = []
    if source in ("file", "pin-source"):
        with open("pin.txt", "w") as f:
            f.write(pin + "\n")
        return ("?pin-source=file:pin.txt", {}, asked) if source == "pin-source" else ("", {"pin_file": "pin.txt"},
                                                                                        asked)
    if source == "env":
        monkeypatch.setenv(_keys.PIN_ENV, pin)
        return "", {}, asked
    if source == "pin-value":
        return f"?pin-value={pin}", {}, asked
    return "", {"prompt": lambda question: asked.append(question) or pin}, asked


@pytest.mark.parametrize("path,key,source,alg", [
    (f"token={TOKEN};object=signer", "p256", "file", None),
    (f"token={TOKEN};id=%01", "p256", "env", None),
    ("object=signer;type=private", "p256", "pin-source", None),
    (f"token={TOKEN};object=signer", "p256", "pin-value", None),
    ("id=%01", "p256", "prompt", None),
    ("object=p384", "p384", "file", None),
    ("object=rsa", "rsa", "file", None),
    ("object=rsa", "rsa", "env", "ps384"),
    ("object=ed", "ed25519", "file", None),
])
def test_token_key_signs(token, in_tmp, monkeypatch, ca, keys, path, key, source, alg):
    query, given, asked = pin_from(source, monkeypatch)
    with _keys.load_key(f"pkcs11:{path}{query}", module=SOFTHSM, **given) as loaded:
        assert asked == (["PIN for token tarnwick test: "] if source == "prompt" else [])
        assert spki(loaded.public_key()) == spki(keys[key].public_key())
        assert validated(_keys.sdk_signer(c2pa, loaded, ca.chain(keys[key]), alg), ca.pem) == ([], True)
        if key == "p256":
            keys[key].public_key().verify(loaded.sign_der(b"bundle"), b"bundle", ec.ECDSA(hashes.SHA256()))


def test_default_module(token, in_tmp, ca, keys):
    """p11-kit's proxy, when no module is named, reaches SoftHSM2's tokens
    as the system registers them (p11-kit-modules on Debian)."""
    if not os.path.exists(_keys.default_module()):
        pytest.skip(f"p11-kit's proxy module is not installed (apt-get install p11-kit-modules, for "
                    f"{_keys.default_module()})")
    with _keys.load_key(f"pkcs11:token={TOKEN};object=signer?pin-value={PIN}") as loaded:
        assert validated(_keys.sdk_signer(c2pa, loaded, ca.chain(keys["p256"])), ca.pem) == ([], True)


@pytest.mark.parametrize("uri,source,message", [
    (f"pkcs11:token={TOKEN};object=signer", "wrong env",
     f"pkcs11:token={TOKEN};object=signer: wrong PIN (from TARNWICK_PKCS11_PIN)"),
    (f"pkcs11:token={TOKEN};object=signer", "wrong pin-value",
     f"pkcs11:token={TOKEN};object=signer: wrong PIN (from the URI's pin-value)"),
    (f"pkcs11:token={TOKEN};object=signer", None,
     f"pkcs11:token={TOKEN};object=signer: the token 'tarnwick test' needs its PIN: give it with --pin-file FILE or "
     "TARNWICK_PKCS11_PIN"),
    (f"pkcs11:token={TOKEN};object=nothing", "file", f"pkcs11:token={TOKEN};object=nothing: the token holds no such "
     "private key"),
    ("pkcs11:token=other;object=signer", "file",
     "pkcs11:token=other;object=signer: no token matches (tokens present: 'tarnwick test')"),
    ("pkcs11:object=signer?pin-value=1234", "file",
     "pkcs11:object=signer: the PIN is given by --pin-file and pin-value: give it one way"),
])
def test_token_refused(token, in_tmp, monkeypatch, uri, source, message):
    given = {}
    if source == "wrong env":
        monkeypatch.setenv(_keys.PIN_ENV, "4321")
    elif source == "wrong pin-value":
        uri += "?pin-value=4321"
    elif source == "file":
        _, given, _ = pin_from("file", monkeypatch)
    with pytest.raises(UsageError) as e:
        _keys.load_key(uri, module=SOFTHSM, **given)
    assert str(e.value) == message
