"""kestal-relay-client: a companion's side of the kestal-relay-shim control protocol.

    from kestal_relay_client import Session, find_shim

    with Session.open(find_shim(workspace="/home/me/project")) as session:
        with session.open_carrier(text, stands_for="/home/me/project/src/feature.ts") as draft:
            print(draft.hover(3, 10))
"""

from .advertisement import PROTOCOL_VERSION, Advertisement, read_advertisement
from .carrier import Carrier
from .discovery import Found, Liveness, control_folder, describe, find_shim, live_shims, scan, select
from .errors import (
    AmbiguousShim,
    BadReply,
    CarrierClosedError,
    Disconnected,
    HelloRequired,
    InvalidArgument,
    InvalidParams,
    NoShim,
    NonceMismatch,
    OperationFailed,
    ProtocolMismatch,
    RelayError,
    RelayIOError,
    RelayTimeout,
    ShimError,
    UnknownMethod,
    Untrusted,
)
from .placement import CARRIER_FOLDER_NAME, Placement, file_uri, language_id_for
from .session import (
    FEATURE_METHODS,
    ApiSession,
    CarrierClosed,
    Fatal,
    HelloResult,
    InitializeWitness,
    Notification,
    Session,
    Status,
)

__all__ = [
    "AmbiguousShim",
    "ApiSession",
    "Advertisement",
    "BadReply",
    "CARRIER_FOLDER_NAME",
    "Carrier",
    "CarrierClosed",
    "CarrierClosedError",
    "Disconnected",
    "FEATURE_METHODS",
    "Fatal",
    "Found",
    "HelloRequired",
    "HelloResult",
    "InitializeWitness",
    "InvalidArgument",
    "InvalidParams",
    "Liveness",
    "NoShim",
    "NonceMismatch",
    "Notification",
    "OperationFailed",
    "PROTOCOL_VERSION",
    "Placement",
    "ProtocolMismatch",
    "RelayError",
    "RelayIOError",
    "RelayTimeout",
    "Session",
    "ShimError",
    "Status",
    "UnknownMethod",
    "Untrusted",
    "control_folder",
    "describe",
    "file_uri",
    "find_shim",
    "language_id_for",
    "live_shims",
    "read_advertisement",
    "scan",
    "select",
]
