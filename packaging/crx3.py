#!/usr/bin/env python3
"""Packs a Chromium extension folder as a CRX3 file signed with an RSA key, and derives the
extension ID a key gives.

  crx3.py id --key KEY.pem | --manifest MANIFEST.json
      prints "ID PUBLIC_KEY_BASE64": the ID Chromium gives an extension signed with KEY (or the
      one whose manifest carries that "key").
  crx3.py pack --key KEY.pem --source DIR --output FILE.crx [--exclude NAME]...
      writes the CRX3 of DIR, whose manifest.json gets KEY's public half as its "key".
  crx3.py xpi --source DIR --output FILE.xpi
      writes DIR as an unsigned Firefox add-on, manifest.firefox.json as its manifest.json
      (for tests: Firefox installs it only where signatures are not required).

CRX3 (Chromium's components/crx_file/crx3.proto): "Cr24", the format version 3 and the header's
size as 32-bit little-endian numbers, a CrxFileHeader protocol buffer, then the zip. The header
carries the DER SubjectPublicKeyInfo and an RSASSA-PKCS1-v1_5 SHA-256 signature over
"CRX3 SignedData\\0", the signed header data's size (32-bit little-endian), the signed header data
(a SignedData message with crx_id, the first 16 bytes of SHA-256 of the public key) and the zip.
The ID is those 16 bytes in hexadecimal written with the letters a to p.

The private key is read by openssl alone and never printed.
"""

import argparse
import base64
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile


def public_key_der(key_path):
    return subprocess.run(['openssl', 'pkey', '-in', key_path, '-pubout', '-outform', 'DER'],
                          check=True, capture_output=True).stdout


def extension_id(public_der):
    digest = hashlib.sha256(public_der).digest()[:16]
    return ''.join(chr(ord('a') + int(c, 16)) for c in digest.hex())


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    """A length-delimited protocol buffer field (wire type 2)."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def zip_folder(source, public_b64, excluded, renamed=None):
    """The folder as a zip with fixed times and sorted names, so the same input packs the same.
    With public_b64, manifest.json gets it as its "key"; `renamed` maps a file to the name it is
    stored under."""
    renamed = renamed or {}
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as archive:
        for folder, dirs, files in os.walk(source):
            dirs[:] = sorted(d for d in dirs if not d.startswith('.') and d != 'node_modules')
            for name in sorted(files):
                if name.startswith('.') or name in excluded:
                    continue
                path = os.path.join(folder, name)
                relative = renamed.get(os.path.relpath(path, source),
                                       os.path.relpath(path, source))
                info = zipfile.ZipInfo(relative, date_time=(2000, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(path, 'rb') as f:
                    data = f.read()
                if relative == 'manifest.json' and public_b64:
                    manifest = json.loads(data)
                    manifest['key'] = public_b64
                    data = (json.dumps(manifest, indent=2, ensure_ascii=False) + '\n').encode()
                archive.writestr(info, data)
    return buffer.getvalue()


def sign(key_path, data):
    with tempfile.NamedTemporaryFile() as message:
        message.write(data)
        message.flush()
        return subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key_path, message.name],
                              check=True, capture_output=True).stdout


def pack(key_path, source, output, excluded):
    public_der = public_key_der(key_path)
    crx_id = hashlib.sha256(public_der).digest()[:16]
    archive = zip_folder(source, base64.b64encode(public_der).decode(), set(excluded))
    signed_header_data = field(1, crx_id)
    signature = sign(key_path, b'CRX3 SignedData\x00' +
                     struct.pack('<I', len(signed_header_data)) + signed_header_data + archive)
    proof = field(1, public_der) + field(2, signature)
    header = field(2, proof) + field(10000, signed_header_data)
    with open(output + '.part', 'wb') as f:
        f.write(b'Cr24' + struct.pack('<II', 3, len(header)) + header + archive)
    os.replace(output + '.part', output)


def main():
    parser = argparse.ArgumentParser(description='CRX3 packing and extension IDs')
    commands = parser.add_subparsers(dest='command', required=True)
    id_command = commands.add_parser('id')
    source = id_command.add_mutually_exclusive_group(required=True)
    source.add_argument('--key')
    source.add_argument('--manifest')
    pack_command = commands.add_parser('pack')
    pack_command.add_argument('--key', required=True)
    pack_command.add_argument('--source', required=True)
    pack_command.add_argument('--output', required=True)
    pack_command.add_argument('--exclude', action='append', default=[])
    xpi_command = commands.add_parser('xpi')
    xpi_command.add_argument('--source', required=True)
    xpi_command.add_argument('--output', required=True)
    args = parser.parse_args()

    if args.command == 'id':
        if args.key:
            public_der = public_key_der(args.key)
        else:
            with open(args.manifest, encoding='utf-8') as f:
                public_der = base64.b64decode(json.load(f)['key'])
        print(extension_id(public_der), base64.b64encode(public_der).decode())
    elif args.command == 'xpi':
        archive = zip_folder(args.source, None, {'manifest.json'},
                             {'manifest.firefox.json': 'manifest.json'})
        with open(args.output, 'wb') as f:
            f.write(archive)
    else:
        pack(args.key, args.source, args.output, args.exclude)
    return 0


if __name__ == '__main__':
    sys.exit(main())
