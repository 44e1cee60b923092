"""A small backend written in Python on top of the sandbox contract, and its fake service."""
import asyncio
from typing import Any

from vindra_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox, SandboxStartError, Stage
from vindra_tools.code_interpreter.code_sandbox import utils
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionResult, ExecutionStatus


class FakeService:
    """Remote sandboxes that exist until killed; every step can be made to wait or fail."""

    def __init__(self):
        self.live: set[str] = set()
        self.created = 0
        self.kill_calls = 0
        self.create_failures: list[BaseException] = []  # raised by the next creations, in order
        self.kill_failures: list[BaseException] = []
        self.create_gate: asyncio.Event | None = None
        self.kill_gate: asyncio.Event | None = None
        self.create_started = asyncio.Event()
        self.kill_started = asyncio.Event()

    async def create(self) -> str:
        self.create_started.set()
        if self.create_gate is not None:
            await self.create_gate.wait()
        if self.create_failures:
            raise self.create_failures.pop(0)
        self.created += 1
        sandbox_id = f"sbx-{self.created}"
        self.live.add(sandbox_id)
        return sandbox_id

    async def kill(self, sandbox_id: str) -> None:
        self.kill_calls += 1
        self.kill_started.set()
        if self.kill_gate is not None:
            await self.kill_gate.wait()
        if self.kill_failures:
            raise self.kill_failures.pop(0)
        self.live.discard(sandbox_id)


class FakeSandbox(CodeInterpreterSandbox):
    """Plays a backend: creation with retries and rollback, execution scripted by the test."""

    _BACKEND = "fake"

    def __init__(self, service: FakeService | None = None, results=None, **kwargs: Any):
        super().__init__(**kwargs)
        self.service = service or FakeService()
        self.results = list(results or [])  # what execute_code returns, in order
        self.executed: list[tuple[tuple, dict]] = []
        self.written: list[list[tuple[str, bytes]]] = []
        self.write_error: BaseException | None = None
        self.write_gate: asyncio.Event | None = None
        self._id: str | None = None

    @classmethod
    async def create(cls, service: FakeService, *, setup_error=None, total_timeout=None, **kwargs):
        """One creation as the service backends do it: each attempt rolls back its own half-built sandbox."""
        sandbox = cls(service, **kwargs)

        async def attempt():
            try:
                sandbox._id = await service.create()
                if setup_error is not None:
                    raise setup_error
                await sandbox._setup_python_channels()
            except Exception as exc:
                if sandbox._id is not None:
                    half_built, sandbox._id = sandbox._id, None
                    await cls._shielded_rollback(service.kill(half_built))
                raise SandboxStartError(
                    f"start failed: {exc}", stage=Stage.CREATE, classifier=cls._is_transient_create_error
                ) from exc
            return sandbox

        return await utils.create_with_retry(
            attempt, is_transient=cls._is_transient_create_error, backoff=0, total_timeout=total_timeout
        )

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        self.executed.append(((code,), {"timeout": timeout, **kwargs}))
        if files:
            await self._upload_files(files, upload_dir)
        if self.results:
            return self.results.pop(0)
        return ExecutionResult.create(ExecutionStatus.SUCCESS, code)

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return ExecutionResult.create(ExecutionStatus.SUCCESS, cmd)

    async def set_timeout(self, seconds):
        return None

    @property
    def sandbox_id(self):
        return self._id

    async def _write_files(self, entries):
        self.written.append(entries)
        if self.write_gate is not None:
            await self.write_gate.wait()
        if self.write_error is not None:
            raise self.write_error

    async def terminate(self, *, timeout: float = 10):
        await utils.terminate_with_retry(
            lambda: self.service.kill(self._id), timeout=timeout, error_message="Failed to terminate fake: {}"
        )
        self._id = None

    async def download_file(self, file_path, *, timeout: float = 30):
        return None


class RecordingSleep:
    """Stands in for the event loop's sleep in `utils`: records pauses and only yields once."""

    def __init__(self):
        self.pauses: list[float] = []
        self.gate: asyncio.Event | None = None
        self.started = asyncio.Event()

    async def __call__(self, delay):
        self.pauses.append(delay)
        self.started.set()
        if self.gate is not None:
            await self.gate.wait()
        await asyncio.sleep(0)


class AsyncioWith:
    """`asyncio` with some names replaced, for patching the module attribute of `utils`."""

    def __init__(self, **replacements):
        self._replacements = replacements

    def __getattr__(self, name):
        if name in self._replacements:
            return self._replacements[name]
        return getattr(asyncio, name)


async def settle(condition, rounds: int = 1000):
    """Let the loop run until `condition()` holds."""
    for _ in range(rounds):
        if condition():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never held")
