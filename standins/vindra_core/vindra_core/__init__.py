"""Local stand-in for the maker's ``vindra_core`` package.

Only the logging service is provided: :class:`vindra_core.logging.LoggerManager`.
"""
