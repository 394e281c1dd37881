"""Files the workspace leaves in its app-data folder for the shell to read."""
import os
import secrets
import uuid

DEFAULT_SETUP_CODE = "ABCD-EFGH"


def folder():
    path = os.environ.get("VELMORA_APP_DATA")
    return path or None


def _write_once(name, text):
    base = folder()
    if base is None:
        return
    os.makedirs(base, exist_ok=True)
    path = os.path.join(base, name)
    if not os.path.exists(path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text + "\n")


def prepare():
    """First start: the machine id (the shell's first-run marker) and a device token."""
    _write_once("machine_id.txt", uuid.uuid4().hex)
    _write_once("device_token.txt", secrets.token_urlsafe(24))


def write_setup_code(code):
    _write_once("setup_code.txt", code)


def device_token():
    base = folder()
    if base is None:
        return ""
    try:
        with open(os.path.join(base, "device_token.txt"), encoding="utf-8") as f:
            return f.read().strip()
    except (OSError, UnicodeDecodeError):
        return ""
