// kestal-relay-client: a companion's side of the kestal-relay-shim control protocol.
export { type Advertisement, kProtocolVersion, readAdvertisement } from "./advertisement";
export { Carrier, type CarrierSpec, type CloseReason } from "./carrier";
export {
  controlFolder,
  describe,
  findShim,
  type FindOptions,
  type Found,
  type Liveness,
  liveShims,
  scan,
  select,
  type SelectOptions,
  type Selector,
} from "./discovery";
export { type ErrorCode, RelayError } from "./errors";
export type { Json } from "./json";
export type * from "./lsp";
export { fileUri, kCarrierFolderName, languageIdFor, Placement } from "./placement";
export {
  type ApiSession,
  type CallOptions,
  type CarrierClosedEvent,
  type FatalParams,
  type FeatureMethod,
  type HelloResult,
  type InitializeWitness,
  kFeatureMethods,
  type Notification,
  Session,
  type SessionEvents,
  type SessionOptions,
  type Status,
  workspaceRoots,
} from "./session";
