"""Samba's own NDR code for user.DOSATTRIB (python3-samba), as the oracle of
what veldar leaves in the binary forms of that value.

The tests may run under another Python than the one Samba's modules were
installed for, so the work is done in whichever interpreter can import
them; available() says whether there is one.
"""

import functools
import json
import subprocess
import sys

# The info record's fields of each version, in Samba's names.
FIELDS = {
    1: ["attrib", "ea_size", "size", "alloc_size", "create_time", "change_time"],
    2: ["flags", "attrib", "ea_size", "size", "alloc_size", "create_time", "change_time", "write_time", "name"],
    3: ["valid_flags", "attrib", "ea_size", "size", "alloc_size", "create_time"],
    4: ["valid_flags", "attrib", "itime", "create_time"],
    5: ["valid_flags", "attrib", "create_time"],
}

_WORKER = r"""
import json, sys
from samba.dcerpc import xattr
from samba.ndr import ndr_pack, ndr_unpack
CLASSES = {1: "DosInfo1", 2: "DosInfo2Old", 3: "DosInfo3", 4: "DosInfo4", 5: "DosInfo5"}
FIELDS = json.loads(sys.argv[1])
request = json.loads(sys.stdin.read())
if request["op"] == "pack":
    version = request["version"]
    info = getattr(xattr, CLASSES[version])()
    for name, value in request["fields"].items():
        setattr(info, name, value)
    d = xattr.DOSATTRIB()
    d.version = version
    d.info = info
    print(json.dumps({"blob": ndr_pack(d).hex()}))
else:
    d = ndr_unpack(xattr.DOSATTRIB, bytes.fromhex(request["blob"]))
    fields = {name: getattr(d.info, name) for name in FIELDS[str(d.version)]}
    print(json.dumps({"version": d.version, "attrib_hex": d.attrib_hex, "fields": fields}))
"""


@functools.lru_cache(maxsize=None)
def _python():
    for exe in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        probe = subprocess.run([exe, "-c", "import samba.ndr, samba.dcerpc.xattr"], capture_output=True)
        if probe.returncode == 0:
            return exe
    return None


def available():
    return _python() is not None


def _ask(request):
    r = subprocess.run([_python(), "-c", _WORKER, json.dumps(FIELDS)], input=json.dumps(request).encode(),
                       capture_output=True, check=True)
    return json.loads(r.stdout)


def pack(version, fields):
    """The user.DOSATTRIB value Samba writes for an info record of version
    holding fields (the rest zero)."""
    return bytes.fromhex(_ask({"op": "pack", "version": version, "fields": fields})["blob"])


def unpack(blob):
    """Samba's reading of a user.DOSATTRIB value: (version, the text before
    the record, the record's fields)."""
    answer = _ask({"op": "unpack", "blob": blob.hex()})
    return answer["version"], answer["attrib_hex"], answer["fields"]
