"""Local stand-in for the maker's ``vindra_inference`` package.

It holds what the code interpreter needs to talk to a language model: the
abstract invoker (:mod:`vindra_inference.lm_invoker.lm_invoker`), the prompt
builder (:mod:`vindra_inference.prompt_builder.prompt_builder`) and the
records (:mod:`vindra_inference.schema`). Nothing here reaches a real model;
concrete invokers are written by the host or by tests.
"""
