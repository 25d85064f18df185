# Types of the korvane package. The classes, functions and exceptions are those of the
# extension module korvane._korvane, which the package re-exports. Names that begin with
# an underscore exist for type checking only.

import os
from collections.abc import Sequence
from types import TracebackType
from typing import Any, Literal, TypedDict, final, overload

from typing_extensions import NotRequired, Required, Self

__version__: str
__all__ = [
    "Engine", "WriteReceipt", "EraseReport", "IngestWithExtractorReceipt", "ConsolidateReceipt",
    "SoftFallback", "IdSpace", "SearchHit", "SearchResult", "QueryTrace", "PerHitExplain",
    "Explanation", "CounterSnapshot", "MigrationStepReport", "EmbedderIdentity", "CudaDeviceInfo",
    "CudaVisibleDevice", "EffectiveEmbedDevice", "DeviceResolution", "GpuAllocationWitness",
    "OpenReport", "NodeRecord", "OpStoreRow", "ExpandedNode", "SearchExpandResult",
    "admin_configure", "transition", "purge", "erase_source", "configure_projections",
    "read_projections", "read_projection_status", "read_embedding_readiness", "ProjectionSpec",
    "ProjectionDelta", "ProjectionRuntimeStatusEntry", "ProjectionRuntimeStatus",
    "EmbeddingReadiness", "read_get", "read_get_many", "read_collection", "read_mutations",
    "read_list", "read_list_filter", "graph_neighbors", "crossed_boundary_since", "ReadView",
    "BoundaryCrossing", "search_expand", "rerank", "embed_batch_cls", "EngineError", "StorageError",
    "ProjectionError", "VectorError", "KindNotVectorIndexedError", "EmbedderError",
    "EmbedDevicePolicyError", "RerankerDevicePolicyError", "EmbedderNotConfiguredError",
    "EmbedderRequiredError", "SchedulerError", "OpStoreError", "WriteValidationError",
    "SchemaValidationError", "OverloadedError", "ClosingError", "DatabaseLockedError",
    "CorruptionError", "IncompatibleSchemaVersionError", "MigrationError",
    "EmbedderIdentityMismatchError", "EmbedderDimensionMismatchError", "ExtractorError",
    "ConsolidatorError", "InvalidFilterError", "InvalidArgumentError",
    "VectorEquivalenceMismatchError", "IllegalTransitionError", "NotLifecycleAddressableError",
    "ErasureIncompleteError", "ProjectionDestructiveError",
]

# ---- write items ---------------------------------------------------------------------

class _NodeBody(TypedDict, total=False):
    kind: Required[str]
    source_id: Required[str]
    body: str | None
    logical_id: str | None
    state: Literal["active", "pending"] | None
    reason: str | None
    valid_from: int | None
    valid_until: int | None

class _NodeItem(TypedDict):
    node: _NodeBody

_EdgeBody = TypedDict(
    "_EdgeBody",
    {
        "kind": str,
        "from": str,
        "to": str,
        "source_id": str,
        "logical_id": NotRequired[str | None],
        "body": NotRequired[str | None],
        "t_valid": NotRequired[int | None],
        "t_invalid": NotRequired[int | None],
    },
)

class _EdgeItem(TypedDict):
    edge: _EdgeBody

class _OpStoreBody(TypedDict, total=False):
    collection: Required[str]
    record_key: Required[str]
    body: Required[str]
    schema_id: str | None

class _OpStoreItem(TypedDict):
    op_store: _OpStoreBody

class _AdminSchemaBody(TypedDict, total=False):
    name: Required[str]
    kind: Required[Literal["latest_state", "append_only_log"]]
    schema_json: Required[str]
    retention_json: str | None

class _AdminSchemaItem(TypedDict):
    admin_schema: _AdminSchemaBody

_WriteItem = _NodeBody | _NodeItem | _EdgeItem | _OpStoreItem | _AdminSchemaItem

class _Predicate(TypedDict):
    type: Literal["eq", "gt", "gte", "lt", "lte"]
    path: str
    value: bool | int | str

class _FilterTerm(TypedDict, total=False):
    term: Required[Literal["source_type", "kind", "created_after", "status", "json"]]
    value: str | int
    predicate: _Predicate

class _Passage(TypedDict):
    id: int
    body: str
    score: float

class _RerankRow(TypedDict):
    id: int
    score: float
    ce_score: float | None

class _ExtractorDocument(TypedDict):
    source_doc_id: str
    body: str

class _ConsolidationAxis(TypedDict):
    subject_logical_id: str
    relation: str

# ---- the engine ----------------------------------------------------------------------

@final
class Engine:
    @staticmethod
    def open(path: str | os.PathLike[str], use_default_embedder: bool = False) -> Engine: ...
    def close(self) -> None: ...
    def drain(self, timeout_s: float = 0.0) -> None: ...
    def open_report(self) -> OpenReport: ...
    # The first form describes each item's keys; the second takes dicts built at run time.
    @overload
    def write(self, batch: list[_WriteItem]) -> WriteReceipt: ...
    @overload
    def write(self, batch: list[dict[str, Any]]) -> WriteReceipt: ...
    def search(
        self,
        query: str,
        source_type: str | None = None,
        kind: str | None = None,
        created_after: int | None = None,
        status: str | None = None,
        rerank_depth: int = 0,
        use_graph_arm: bool = False,
        alpha: float | None = None,
        pool_n: int | None = None,
        explain: bool = False,
        attributes: Sequence[tuple[str, str]] | None = None,
        view: ReadView | None = None,
        limit: int = 10,
    ) -> SearchResult: ...
    def search_projected_text(
        self,
        query: str,
        name: str,
        source_type: str | None = None,
        kind: str | None = None,
        created_after: int | None = None,
        status: str | None = None,
        attributes: Sequence[tuple[str, str]] | None = None,
        view: ReadView | None = None,
        limit: int = 10,
    ) -> SearchResult: ...
    def search_text_only(self, query: str, view: ReadView | None = None, limit: int = 10) -> SearchResult: ...
    def embed(self, text: str) -> list[float]: ...
    def record_feedback(
        self, query_id: str, relevant_ids: Sequence[int], irrelevant_ids: Sequence[int], label_source: str
    ) -> None: ...
    def enable_telemetry(self, sink_path: str) -> None: ...
    def ingest_with_extractor(
        self, cmd: list[str], documents: list[_ExtractorDocument] | list[dict[str, Any]]
    ) -> IngestWithExtractorReceipt: ...
    def consolidate_with_provider(
        self, cmd: list[str], axes: list[_ConsolidationAxis] | list[dict[str, Any]]
    ) -> ConsolidateReceipt: ...
    def counters(self) -> CounterSnapshot: ...
    def set_profiling(self, enabled: bool) -> None: ...
    def set_slow_threshold_ms(self, value: int) -> None: ...
    def dense_disabled(self) -> bool: ...
    def dense_disabled_reason(self) -> str | None: ...
    def vector_equivalence_refusal_count(self) -> int: ...
    def last_telemetry_query_id(self) -> str | None: ...
    def attach_logging_subscriber(self, logger: object, heartbeat_interval_ms: int | None = None) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

# ---- records -------------------------------------------------------------------------

@final
class WriteReceipt:
    @property
    def cursor(self) -> int: ...
    @property
    def row_cursors(self) -> list[int]: ...
    @property
    def dangling_edge_endpoints(self) -> int: ...

@final
class EraseReport:
    @property
    def source_ref(self) -> str: ...
    @property
    def nodes_excised(self) -> int: ...
    @property
    def edges_excised(self) -> int: ...
    @property
    def projections_invalidated(self) -> int: ...

@final
class IngestWithExtractorReceipt:
    @property
    def nodes_written(self) -> int: ...
    @property
    def edges_written(self) -> int: ...
    @property
    def docs_processed(self) -> int: ...

@final
class ConsolidateReceipt:
    @property
    def clusters_processed(self) -> int: ...
    @property
    def edges_examined(self) -> int: ...
    @property
    def edges_kept(self) -> int: ...
    @property
    def edges_invalidated(self) -> int: ...
    @property
    def edges_superseded(self) -> int: ...

_Branch = Literal["vector", "text", "text_edge", "graph_arm"]

@final
class SoftFallback:
    @property
    def branch(self) -> _Branch: ...

@final
class IdSpace:
    @property
    def space(self) -> Literal["logical", "content", "passage"]: ...
    @property
    def value(self) -> str: ...

@final
class SearchHit:
    @property
    def id(self) -> IdSpace: ...
    @property
    def kind(self) -> str: ...
    @property
    def body(self) -> str: ...
    @property
    def score(self) -> float: ...
    @property
    def branch(self) -> _Branch: ...
    @property
    def source_id(self) -> str | None: ...
    @property
    def ce_score(self) -> float | None: ...

@final
class SearchResult:
    @property
    def projection_cursor(self) -> int: ...
    @property
    def soft_fallback(self) -> SoftFallback | None: ...
    @property
    def results(self) -> list[SearchHit]: ...
    @property
    def explanation(self) -> Explanation | None: ...

@final
class QueryTrace:
    @property
    def query_chars(self) -> int: ...
    @property
    def k(self) -> int: ...
    @property
    def rerank_depth(self) -> int: ...
    @property
    def pool_n(self) -> int: ...
    @property
    def alpha(self) -> float: ...
    @property
    def use_graph_arm(self) -> bool: ...
    @property
    def recency(self) -> bool: ...
    @property
    def embedder_id(self) -> str: ...
    @property
    def ce_active(self) -> bool: ...
    @property
    def vector_hits(self) -> int: ...
    @property
    def text_hits(self) -> int: ...
    @property
    def graph_hits(self) -> int: ...
    @property
    def dropped_edge_hits(self) -> int: ...

@final
class PerHitExplain:
    @property
    def id(self) -> int: ...
    @property
    def arm(self) -> _Branch: ...
    @property
    def vector_rank(self) -> int | None: ...
    @property
    def text_rank(self) -> int | None: ...
    @property
    def graph_rank(self) -> int | None: ...
    @property
    def fused_score(self) -> float: ...
    @property
    def ce_score(self) -> float | None: ...
    @property
    def blended(self) -> float: ...
    @property
    def importance(self) -> float | None: ...
    @property
    def confidence(self) -> float | None: ...

@final
class Explanation:
    @property
    def trace(self) -> QueryTrace: ...
    @property
    def per_hit(self) -> list[PerHitExplain]: ...

@final
class CounterSnapshot:
    @property
    def queries(self) -> int: ...
    @property
    def writes(self) -> int: ...
    @property
    def write_rows(self) -> int: ...
    @property
    def admin_ops(self) -> int: ...
    @property
    def cache_hit(self) -> int: ...
    @property
    def cache_miss(self) -> int: ...

@final
class MigrationStepReport:
    @property
    def step_id(self) -> int: ...
    @property
    def duration_ms(self) -> int | None: ...
    @property
    def failed(self) -> bool: ...

@final
class EmbedderIdentity:
    @property
    def name(self) -> str: ...
    @property
    def revision(self) -> str: ...
    @property
    def dimension(self) -> int: ...

@final
class CudaDeviceInfo:
    @property
    def ordinal(self) -> int: ...
    @property
    def uuid(self) -> str | None: ...
    @property
    def name(self) -> str | None: ...
    @property
    def driver_version(self) -> str | None: ...
    @property
    def compute_capability(self) -> str | None: ...
    @property
    def cuda_toolkit_version(self) -> str | None: ...

@final
class CudaVisibleDevice:
    @property
    def visible_ordinal(self) -> int: ...
    @property
    def uuid(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def compute_capability(self) -> str | None: ...

@final
class EffectiveEmbedDevice:
    @property
    def kind(self) -> Literal["cpu", "cuda"]: ...
    @property
    def cuda_device(self) -> CudaDeviceInfo | None: ...

@final
class DeviceResolution:
    @property
    def requested_policy(self) -> str: ...
    @property
    def cuda_compiled(self) -> bool: ...
    @property
    def effective_device(self) -> EffectiveEmbedDevice: ...
    @property
    def visible_cuda_devices(self) -> list[CudaVisibleDevice]: ...
    @property
    def selected_cuda_uuid(self) -> str | None: ...
    @property
    def reason(self) -> str | None: ...

@final
class GpuAllocationWitness:
    @property
    def schema(self) -> str: ...
    @property
    def sole_gpu_consumer_precondition(self) -> str: ...
    @property
    def device_ordinal_requested(self) -> int: ...
    @property
    def device_ordinal_actual(self) -> int: ...
    @property
    def device_uuid(self) -> str: ...
    @property
    def device_name(self) -> str: ...
    @property
    def compute_capability(self) -> str: ...
    @property
    def free_before_bytes(self) -> int: ...
    @property
    def free_after_bytes(self) -> int: ...
    @property
    def total_bytes(self) -> int: ...
    @property
    def delta_bytes(self) -> int: ...
    @property
    def delta_floor_bytes(self) -> int: ...
    @property
    def control_allocation_request_bytes(self) -> int: ...
    @property
    def control_block_count(self) -> int: ...
    @property
    def control_free_before_bytes(self) -> int: ...
    @property
    def control_free_after_bytes(self) -> int: ...
    @property
    def control_delta_bytes(self) -> int: ...
    @property
    def embedded_vector_dim(self) -> int: ...

@final
class OpenReport:
    @property
    def schema_version_before(self) -> int: ...
    @property
    def schema_version_after(self) -> int: ...
    @property
    def migration_steps(self) -> list[MigrationStepReport]: ...
    @property
    def embedder_warmup_ms(self) -> int: ...
    @property
    def query_backend(self) -> str: ...
    @property
    def default_embedder(self) -> EmbedderIdentity: ...
    @property
    def embedder_download_ms(self) -> int | None: ...
    @property
    def embedder_events(self) -> list[dict[str, Any]]: ...
    @property
    def embedder_mean_centering_required(self) -> bool: ...
    @property
    def embedder_mean_vec_pinned(self) -> bool: ...
    @property
    def dense_disabled(self) -> bool: ...
    @property
    def dense_disabled_reason(self) -> str | None: ...
    @property
    def embedder_device_resolution(self) -> DeviceResolution | None: ...
    @property
    def reranker_device_resolution(self) -> DeviceResolution | None: ...
    @property
    def embedder_gpu_allocation_witness(self) -> GpuAllocationWitness | None: ...

@final
class NodeRecord:
    @property
    def logical_id(self) -> str: ...
    @property
    def kind(self) -> str: ...
    @property
    def body(self) -> str: ...
    @property
    def write_cursor(self) -> int: ...

@final
class OpStoreRow:
    @property
    def id(self) -> int: ...
    @property
    def collection(self) -> str: ...
    @property
    def record_key(self) -> str: ...
    @property
    def op_kind(self) -> str: ...
    @property
    def payload(self) -> str: ...
    @property
    def schema_id(self) -> str | None: ...
    @property
    def write_cursor(self) -> int: ...

@final
class ExpandedNode:
    @property
    def node(self) -> NodeRecord: ...
    @property
    def hop_count(self) -> int: ...

@final
class SearchExpandResult:
    @property
    def search_hits(self) -> list[SearchHit]: ...
    @property
    def expanded(self) -> list[ExpandedNode]: ...
    @property
    def all_logical_ids(self) -> list[str]: ...

_Role = Literal["filterable", "rankable", "searchable"]

@final
class ProjectionSpec:
    def __new__(
        cls,
        name: str,
        roles: Sequence[_Role],
        fts: bool = False,
        fts_tokenizer: str | None = None,
        vector: bool = False,
        vector_embedder: str | None = None,
        vector_dense_readiness: Literal["unavailable", "embedding", "ready"] | None = None,
        source: Sequence[str] | None = None,
    ) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def roles(self) -> list[_Role]: ...
    @property
    def fts(self) -> bool: ...
    @property
    def fts_tokenizer(self) -> str | None: ...
    @property
    def vector(self) -> bool: ...
    @property
    def vector_embedder(self) -> str | None: ...
    @property
    def vector_dense_readiness(self) -> Literal["unavailable", "embedding", "ready"] | None: ...
    @property
    def source(self) -> list[str] | None: ...

@final
class ProjectionDelta:
    @property
    def built(self) -> list[str]: ...
    @property
    def dropped(self) -> list[str]: ...
    @property
    def deferred(self) -> list[str]: ...
    @property
    def unchanged(self) -> bool: ...
    @property
    def vector_unsupported_kinds(self) -> list[str]: ...

@final
class ProjectionRuntimeStatusEntry:
    @property
    def name(self) -> str: ...
    @property
    def dense_readiness(self) -> Literal["not_declared", "unavailable", "embedding", "ready"]: ...

@final
class ProjectionRuntimeStatus:
    @property
    def runtime_embedder_available(self) -> bool: ...
    @property
    def runtime_unavailability_reason(self) -> Literal["none", "no_runtime", "vector_equivalence_disabled"]: ...
    @property
    def projections(self) -> list[ProjectionRuntimeStatusEntry]: ...
    @property
    def vector_unsupported_kinds(self) -> list[str]: ...

@final
class EmbeddingReadiness:
    @property
    def state(self) -> Literal["ready", "processing", "deferred", "blocked"]: ...
    @property
    def usable_embedder(self) -> bool: ...
    @property
    def pending_count(self) -> int: ...
    @property
    def affected_kinds(self) -> list[str]: ...
    @property
    def code(self) -> str | None: ...
    @property
    def operation(self) -> Literal["vector_projection", "graph_edge_body_projection"] | None: ...
    @property
    def remediations(self) -> list[str]: ...
    @property
    def documentation_url(self) -> str | None: ...

@final
class ReadView:
    def __new__(
        cls,
        include_superseded: bool = False,
        include_inactive: bool = False,
        include_out_of_window: bool = False,
        valid_as_of: int | None = None,
    ) -> Self: ...
    @property
    def include_superseded(self) -> bool: ...
    @property
    def include_inactive(self) -> bool: ...
    @property
    def include_out_of_window(self) -> bool: ...
    @property
    def valid_as_of(self) -> int | None: ...

@final
class BoundaryCrossing:
    @property
    def node(self) -> NodeRecord: ...
    @property
    def became_valid_at(self) -> int | None: ...
    @property
    def became_invalid_at(self) -> int | None: ...

# ---- module functions ----------------------------------------------------------------

def admin_configure(engine: Engine, name: str, body: str) -> WriteReceipt: ...
def transition(
    engine: Engine,
    logical_id: str,
    to_state: Literal["pending", "active", "deleted", "purged"],
    reason: str | None = None,
) -> None: ...
def purge(engine: Engine, logical_id: str) -> None: ...
def erase_source(engine: Engine, source_id: str) -> EraseReport: ...
def configure_projections(
    engine: Engine, specs: Sequence[ProjectionSpec], drop: Sequence[str] | None = None
) -> ProjectionDelta: ...
def read_projections(engine: Engine) -> list[ProjectionSpec]: ...
def read_projection_status(engine: Engine) -> ProjectionRuntimeStatus: ...
def read_embedding_readiness(engine: Engine) -> EmbeddingReadiness: ...
def read_get(engine: Engine, logical_id: str, view: ReadView | None = None) -> NodeRecord | None: ...
def read_get_many(engine: Engine, logical_ids: list[str], view: ReadView | None = None) -> list[NodeRecord | None]: ...
def read_collection(engine: Engine, collection: str, after_id: int | None = None, limit: int = 0) -> list[OpStoreRow]: ...
def read_mutations(engine: Engine, collection: str, after_id: int | None = None, limit: int = 0) -> list[OpStoreRow]: ...
def read_list(
    engine: Engine,
    kind: str,
    predicates: list[_Predicate] | list[dict[str, Any]] | None = None,
    limit: int = 100,
    view: ReadView | None = None,
) -> list[NodeRecord]: ...
def read_list_filter(
    engine: Engine,
    kind: str,
    terms: list[_FilterTerm] | list[dict[str, Any]] | None = None,
    limit: int = 100,
    view: ReadView | None = None,
) -> list[NodeRecord]: ...
def graph_neighbors(
    engine: Engine,
    logical_id: str,
    depth: int,
    direction: Literal["outgoing", "incoming", "both"],
    view: ReadView | None = None,
) -> list[NodeRecord]: ...
def crossed_boundary_since(engine: Engine, since: int, view: ReadView | None = None) -> list[BoundaryCrossing]: ...
def search_expand(
    engine: Engine,
    query: str,
    depth: int,
    source_type: str | None = None,
    kind: str | None = None,
    created_after: int | None = None,
    status: str | None = None,
    search_limit: int = 10,
) -> SearchExpandResult: ...
def rerank(
    query: str, passages: list[_Passage] | list[dict[str, Any]], rerank_depth: int, alpha: float | None = None, pool_n: int | None = None
) -> list[_RerankRow]: ...
def embed_batch_cls(texts: Sequence[str]) -> list[list[float]]: ...

# ---- exceptions ----------------------------------------------------------------------

class EngineError(Exception): ...
class StorageError(EngineError): ...
class ProjectionError(EngineError): ...
class VectorError(EngineError): ...
class KindNotVectorIndexedError(VectorError): ...
class EmbedderError(EngineError): ...

class EmbedDevicePolicyError(EmbedderError):
    kind: str
    ordinal: int | None

class RerankerDevicePolicyError(EmbedderError):
    kind: str
    ordinal: int | None

class EmbedderNotConfiguredError(EmbedderError): ...

class EmbedderRequiredError(EmbedderError):
    code: str
    operation: Literal["vector_projection", "graph_edge_body_projection"]
    state: Literal["ready", "processing", "deferred", "blocked"]
    remediations: list[str]
    documentation_url: str

class SchedulerError(EngineError): ...
class OpStoreError(EngineError): ...
class WriteValidationError(EngineError): ...
class SchemaValidationError(EngineError): ...
class OverloadedError(EngineError): ...
class ClosingError(EngineError): ...

class DatabaseLockedError(EngineError):
    holder_pid: int | None

class CorruptionError(EngineError):
    kind: str
    stage: str
    recovery_hint_code: str
    doc_anchor: str

class IncompatibleSchemaVersionError(EngineError): ...
class MigrationError(EngineError): ...

class EmbedderIdentityMismatchError(EngineError):
    stored_name: str
    stored_revision: str
    supplied_name: str
    supplied_revision: str

class EmbedderDimensionMismatchError(EngineError):
    stored: int
    supplied: int

class ExtractorError(EngineError): ...
class ConsolidatorError(EngineError): ...
class InvalidFilterError(EngineError): ...
class InvalidArgumentError(EngineError): ...

class VectorEquivalenceMismatchError(EngineError):
    reason: str

class IllegalTransitionError(EngineError):
    from_state: str
    to_state: str
    legal: list[str]

class NotLifecycleAddressableError(EngineError):
    id_space: Literal["logical", "content", "passage"]

class ErasureIncompleteError(EngineError):
    stage: str
    detail: str

class ProjectionDestructiveError(EngineError):
    name: str
    delta: str
