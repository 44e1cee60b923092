"""Language-model invokers."""

from vindra_inference.lm_invoker.lm_invoker import BaseLMInvoker

__all__ = ["BaseLMInvoker"]
