"""The engine's search as the stages run it: the compiled level search over a
problem, continued from checkpoints and warm starts, and the search over
formulas without constants that some stages run first. It imports the
formula algebra and the problem.
"""
