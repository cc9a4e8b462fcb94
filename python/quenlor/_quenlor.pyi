"""Typed interface of the extension module; python/tests/module/test_stubs.py keeps it
in step with the module's own signatures."""

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, final

import numpy
import numpy.typing

__all__: list[str]

# A one-dimensional int32 NumPy array of at least `mask_len()` words: bit i
# of word i // 32 is token i.
_Mask = numpy.typing.NDArray[numpy.int32]
_Schema = str | Mapping[str, Any] | bool

@final
class Optimization:
    AUTO: Optimization
    FAST_BUILD: Optimization
    BALANCED: Optimization
    FAST_RUNTIME: Optimization
    def __int__(self) -> int: ...
    def __eq__(self, arg: object, /) -> bool: ...
    def __lt__(self, arg: object, /) -> bool: ...

@final
class BoundaryTriggerDetail:
    """Optional boundary-query metadata, built before compile or link returns."""

    NONE: BoundaryTriggerDetail
    TOKENS: BoundaryTriggerDetail
    EXACT: BoundaryTriggerDetail
    def __int__(self) -> int: ...
    def __eq__(self, arg: object, /) -> bool: ...
    def __lt__(self, arg: object, /) -> bool: ...

@final
class ExactToken:
    """One exact model token, retaining its complete vocabulary identity."""

    @property
    def id(self) -> int: ...

@final
class ExactTokens:
    """A nonempty set of exact model tokens, retaining its vocabulary identity."""

    @property
    def ids(self) -> list[int]: ...

@final
class Vocab:
    @staticmethod
    def from_dict(token_to_id: Mapping[bytes, int]) -> Vocab: ...
    @staticmethod
    def from_id_to_bytes(id_to_bytes: Mapping[int, bytes]) -> Vocab: ...
    @staticmethod
    def from_llama_cpp(llm: Any) -> Vocab:
        """Build the byte vocabulary used by a llama-cpp-python `Llama` model."""

    @property
    def llama_cpp_end_token_ids(self) -> list[int]: ...
    def token(self, id: int) -> ExactToken:
        """Resolve one exact token, preserving this complete vocabulary identity."""

    def tokens(self, ids: Iterable[int]) -> ExactTokens:
        """Resolve a nonempty set of distinct exact token IDs."""

    def __len__(self) -> int: ...

@final
class VocabPartition:
    @staticmethod
    def from_json_schema(schema: str, vocab: Vocab, strategy: str | None = None) -> VocabPartition: ...
    @staticmethod
    def from_ebnf(source: str, vocab: Vocab, strategy: str | None = None) -> VocabPartition: ...
    @staticmethod
    def from_lark(source: str, vocab: Vocab, strategy: str | None = None) -> VocabPartition: ...
    @staticmethod
    def from_qlor(source: str, vocab: Vocab, strategy: str | None = None) -> VocabPartition: ...
    @property
    def num_classes(self) -> int: ...
    @property
    def internal_mask_len(self) -> int: ...
    @property
    def original_mask_len(self) -> int: ...
    def class_of(self, token_id: int) -> int | None: ...
    def representative(self, class_id: int) -> int | None: ...
    def classes(self) -> list[list[int]]: ...
    def original_to_class(self) -> list[int]: ...
    def expand_mask(self, internal_mask: Sequence[int]) -> list[int]: ...
    def fill_expanded_mask(self, internal_mask: Sequence[int], bitmask: _Mask) -> None: ...

@final
class Grammar:
    """Immutable grammar description with source-grammar or exact-token bindings."""

    @staticmethod
    def from_ebnf(source: str) -> Grammar:
        """Create a grammar from EBNF source text."""

    @staticmethod
    def from_lark(source: str) -> Grammar:
        """Create a grammar from Lark source text."""

    @staticmethod
    def from_qlor(source: str) -> Grammar:
        """Create a grammar from native QLOR source text."""

    @staticmethod
    def from_json_schema(schema: _Schema) -> Grammar:
        """Create a grammar from JSON Schema text or a JSON-serializable object."""

    def bind(self, name: str, value: Grammar | ExactToken | ExactTokens) -> Grammar:
        """Return a new description with one declared slot bound. No compilation occurs."""

    def compile(
        self,
        vocab: Vocab,
        *,
        end_tokens: Iterable[int] | None = None,
        optimization: Optimization | None = None,
        boundary_trigger: BoundaryTriggerDetail | None = None,
    ) -> Constraint:
        """Compile a closed, immediately runnable constraint for this vocabulary."""

    def compile_unlinked(
        self, vocab: Vocab, *, boundary_trigger: BoundaryTriggerDetail | None = None
    ) -> UnlinkedConstraint:
        """Compile reusable machinery while preserving unresolved grammar/token slots."""

@final
class UnlinkedConstraint:
    """Immutable vocabulary-specific compiled constraint in pre-link form."""

    def bind(self, name: str, value: Constraint | ExactToken | ExactTokens) -> UnlinkedConstraint:
        """Bind a compiled Constraint child or exact-token value, returning a new value."""

    def link(
        self,
        *,
        end_tokens: Iterable[int] | None = None,
        optimization: Optimization | None = None,
        boundary_trigger: BoundaryTriggerDetail | None = None,
    ) -> Constraint:
        """Produce a runnable root. Every required slot must already be bound."""

    def save(self) -> bytes:
        """Serialize compiled machinery and its open-slot manifest as bytes."""

    @staticmethod
    def load(data: bytes, vocab: Vocab | None = None) -> UnlinkedConstraint:
        """Load an unlinked constraint, retaining open slots and exact vocabulary identity."""

@final
class Constraint:
    """Compiled grammar constraint. Immutable, thread-safe."""

    def save(self, *, external_vocab: bool = False) -> bytes:
        """Serialize the compiled body and final termination policy as bytes.

        external_vocab=False embeds the vocabulary. With external_vocab=True,
        loading requires the exact same vocabulary mapping, not just its size.
        """
    @staticmethod
    def load(data: bytes, vocab: Vocab | None = None) -> Constraint: ...
    def mask_len(self) -> int: ...
    def start(self) -> ConstraintState: ...

@final
class ConstraintState:
    """Mutable per-sequence parse state."""

    def fill_mask(self, bitmask: _Mask) -> None: ...
    def mask(self, size: int | None = None) -> numpy.typing.NDArray[numpy.bool_]: ...
    def commit_token(self, token_id: int) -> None: ...
    def commit_bytes(self, data: bytes) -> None: ...
    def forced(self) -> list[int]: ...
    def is_accepting(self) -> bool: ...
    def is_rejected(self) -> bool: ...
    def clone(self) -> ConstraintState:
        """Copy this sequence's exact parser state without sharing mutable state."""

@final
class DynamicConstraint:
    @staticmethod
    def from_ebnf(ebnf_source: str, vocab: Vocab, vocab_partition: bool = False) -> DynamicConstraint: ...
    @staticmethod
    def from_lark(lark_source: str, vocab: Vocab, vocab_partition: bool = False) -> DynamicConstraint: ...
    @staticmethod
    def from_json_schema(schema: _Schema, vocab: Vocab, vocab_partition: bool = False) -> DynamicConstraint: ...
    @staticmethod
    def from_qlor_grammar(
        qlor_source: str,
        vocab: Vocab,
        subgrammars: Mapping[str, Constraint] | None = None,
        bindings: Mapping[str, Iterable[int]] | None = None,
        vocab_partition: bool = False,
    ) -> DynamicConstraint: ...
    @staticmethod
    def load(data: bytes, vocab: Vocab) -> DynamicConstraint: ...
    def save(self) -> bytes: ...
    def mask_len(self) -> int: ...
    def start(self) -> DynamicConstraintState: ...

@final
class DynamicConstraintState:
    def fill_mask(self, bitmask: _Mask) -> None: ...
    def fill_mask_timed_ns(self, bitmask: _Mask) -> int: ...
    def mask(self, size: int | None = None) -> numpy.typing.NDArray[numpy.bool_]: ...
    def commit_token(self, token_id: int) -> None: ...
    def commit_token_profiled(self, token_id: int) -> dict[str, int]:
        """Diagnostic commit profile for the common single-alternative dynamic
        constraint. This mirrors ConstraintState.commit_token_profiled so ZVK's
        step profiler can inspect O1/O2 commit tails directly."""
    def commit_bytes(self, data: bytes) -> None: ...
    def forced(self) -> list[int]: ...
    def is_accepting(self) -> bool: ...
    def is_rejected(self) -> bool: ...

class _internal:
    """Tooling for benchmarks and bug reports; not a stable interface."""

    @staticmethod
    def parser_backend(constraint: Constraint) -> _internal.ParserBackend:
        """Tooling-only inspection of the stored parser representation."""

    @staticmethod
    def compile_with_backend(
        grammar: Grammar,
        vocab: Vocab,
        *,
        end_tokens: Iterable[int] | None = None,
        optimization: Optimization | None = None,
        parser_backend: _internal.ParserBackend | None = None,
    ) -> Constraint: ...
    @staticmethod
    def link_with_backend(
        module: UnlinkedConstraint,
        *,
        end_tokens: Iterable[int] | None = None,
        optimization: Optimization | None = None,
        parser_backend: _internal.ParserBackend | None = None,
    ) -> Constraint: ...
    @final
    class ParserProgram:
        """Immutable, validated acyclic parser program described by JSON-compatible
        POP/READ/PUSH phase graphs. It can be compiled with multiple vocabularies."""

        def __init__(self, definition: str | Any) -> None: ...
        @property
        def terminal_count(self) -> int: ...
        def compile(
            self,
            vocab: Vocab,
            terminal_patterns: Iterable[bytes | str],
            *,
            ignore_terminal: int | None = None,
            end_tokens: Iterable[int] | None = None,
            optimization: Optimization | None = None,
        ) -> Constraint: ...

    @staticmethod
    def clear_stale_weights() -> None: ...
    @staticmethod
    def clear_weight_op_caches() -> None: ...
    @staticmethod
    def clear_weight_caches() -> None: ...
    @staticmethod
    def compiler_cache_stats(vocab: Vocab) -> dict[str, int]: ...
    @staticmethod
    def prepare_vocab_for_compile(vocab: Vocab) -> None: ...
    @staticmethod
    def prepare_vocab_for_dynamic_compile(vocab: Vocab) -> None: ...
    @staticmethod
    def compile_grammar_def_json(grammar_def_json: str, vocab: Vocab) -> Constraint: ...
    @staticmethod
    def dump_json_schema_grammar_qlor(schema_json: str) -> str: ...
    @staticmethod
    def compose_compiled_subgrammars(
        parent: Constraint, subgrammars: dict[str, Constraint], vocab: Vocab
    ) -> Constraint: ...
    @staticmethod
    def auto_json_schema_shape_counts(schema: str) -> list[int]:
        """Return the exact source-shape counts of a JSON Schema document."""

    @staticmethod
    def compile_ebnf_serialized_profiled(
        ebnf_source: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None, vocab_partition: bool = False
    ) -> tuple[bytes, int, int]: ...
    @staticmethod
    def compile_lark_serialized_profiled(
        lark_source: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None, vocab_partition: bool = False
    ) -> tuple[bytes, int, int]: ...
    @staticmethod
    def compile_json_schema_serialized_profiled(
        schema: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None, vocab_partition: bool = False
    ) -> tuple[bytes, int, int]: ...
    @staticmethod
    def compile_qlor_serialized_profiled(
        qlor_source: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None, vocab_partition: bool = False
    ) -> tuple[bytes, int, int]: ...
    @staticmethod
    def compile_ebnf_serialized(
        ebnf_source: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None
    ) -> bytes: ...
    @staticmethod
    def compile_lark_serialized(
        lark_source: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None
    ) -> bytes: ...
    @staticmethod
    def compile_json_schema_serialized(
        schema: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None
    ) -> bytes: ...
    @staticmethod
    def compile_qlor_serialized(
        qlor_source: str, vocab: Vocab, end_token_ids: Iterable[int] | None = None
    ) -> bytes: ...

    @staticmethod
    def num_parser_states(constraint: Constraint) -> int: ...
    @staticmethod
    def terminal_display_names(constraint: Constraint) -> list[str]: ...
    @staticmethod
    def terminal_display_name(constraint: Constraint, terminal_id: int) -> str | None: ...
    @staticmethod
    def fill_mask_timed_ns(state: ConstraintState, bitmask: _Mask) -> int: ...
    @staticmethod
    def fill_mask_profiled(state: ConstraintState, bitmask: _Mask) -> dict[str, int]: ...
    @staticmethod
    def commit_token_timed_ns(state: ConstraintState, token_id: int) -> int: ...
    @staticmethod
    def commit_token_profiled(state: ConstraintState, token_id: int) -> dict[str, int]: ...
    @staticmethod
    def parser_root_count(state: ConstraintState) -> int: ...
    @staticmethod
    def parser_upper_node_count(state: ConstraintState) -> int: ...
    @staticmethod
    def parser_path_count(state: ConstraintState, limit: int) -> int: ...
    @staticmethod
    def debug_parser_stacks(state: ConstraintState) -> list[tuple[int, list[tuple[list[int], list[int]]]]]: ...
    @staticmethod
    def commit_token_per_advance(state: ConstraintState, token_id: int) -> dict[str, Any]: ...
    @staticmethod
    def mimalloc_purge_delay() -> int: ...
    @staticmethod
    def mimalloc_purge_decommits() -> bool: ...
    @staticmethod
    def private_heap_from_mimalloc() -> bool: ...
    @staticmethod
    def collect_allocator(force: bool = True) -> None: ...
    @staticmethod
    def wait_for_pending_frees() -> None: ...

    @final
    class ParserBackend:
        """Parser execution and storage backend, independent of mask optimization."""

        LR_TABLE: _internal.ParserBackend
        TEMPLATE_DFA: _internal.ParserBackend
        def __int__(self) -> int: ...
        def __eq__(self, arg: object, /) -> bool: ...
        def __lt__(self, arg: object, /) -> bool: ...
